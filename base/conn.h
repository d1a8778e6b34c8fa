// Connections: bidirectional byte streams with deadlines.
//
// Reads and writes return a byte count together with an error. End of
// stream is its own error value, ErrEOF. A passed deadline gives an error
// that wraps ErrDeadlineExceeded ("... i/o timeout").
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"

namespace base {

struct IoResult {
  size_t n = 0;
  Error err;
};

// A network endpoint. Prints as host:port, an IPv6 host in brackets.
struct NetAddr {
  std::string ip;
  uint16_t port = 0;
  std::string String() const;
};
void AppendValue(std::string& out, const NetAddr& addr, const FormatSpec& style);

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to b.size() bytes. Returns ErrEOF (with n == 0) at end of stream.
  virtual IoResult Read(std::span<uint8_t> b) = 0;

  // Writes all of b, or fails. An implementation may transform b in place
  // before sending it (the handshake wrapper does), so pass a buffer you own
  // and do not rely on its contents afterwards.
  virtual IoResult Write(std::span<uint8_t> b) = 0;

  // Closes the connection. A second Close reports ErrClosed.
  virtual Error Close() = 0;

  virtual NetAddr LocalAddr() const = 0;
  virtual NetAddr RemoteAddr() const = 0;

  // Absolute deadlines for the operations that start afterwards (one that
  // is already waiting keeps the deadline it began with); a zero Time
  // clears them. SetDeadline sets both.
  virtual Error SetDeadline(Time t) = 0;
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;
};

// Reads exactly b.size() bytes. A stream that ends before the first byte
// gives ErrEOF, one that ends part-way gives ErrUnexpectedEOF; any other
// error is returned with the count read so far.
IoResult ReadFull(Conn& conn, std::span<uint8_t> b);

// Reads until end of stream, appending to `out`; end of stream is not an
// error. The buffer grows geometrically, so the cost is linear in the size.
// On error `out` holds what came before it.
IoResult ReadAll(Conn& conn, std::string& out);

// Writes a copy of `text`, for callers that hold constant bytes.
IoResult WriteString(Conn& conn, std::string_view text);

}  // namespace base
