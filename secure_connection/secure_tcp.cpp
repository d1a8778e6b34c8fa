#include "secure_connection/secure_tcp.h"

#include <algorithm>

namespace secure_connection {

base::IoResult WrapSecureTCPConn::Read(std::span<uint8_t> b) {
  base::IoResult r = Conn_.Read(b);
  // Only the bytes that arrived consume keystream, also when an error came
  // with them; otherwise the two ends would fall out of step.
  if (r.n > 0) Cipher_.Decode(b.first(std::min(r.n, b.size())));
  return r;
}

base::IoResult WrapSecureTCPConn::Write(std::span<uint8_t> b) {
  Cipher_.Encode(b);
  return Conn_.Write(b);
}

}  // namespace secure_connection
