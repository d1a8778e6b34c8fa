#include "secure_connection/secure_tcp.h"

#include <algorithm>

namespace secure_connection {

base::IoResult WrapSecureTCPConn::Read(std::span<uint8_t> b) {
  base::IoResult r = inner_.Read(b);
  // Only the bytes that arrived consume keystream, also when an error came
  // with them; otherwise the two ends would fall out of step.
  if (r.n > 0) cipher_.Decode(b.first(std::min(r.n, b.size())));
  return r;
}

base::IoResult WrapSecureTCPConn::Write(std::span<const uint8_t> b) {
  scratch_.assign(b.begin(), b.end());
  cipher_.Encode(scratch_);
  return inner_.Write(scratch_);
}

}  // namespace secure_connection
