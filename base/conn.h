// Connections: bidirectional byte streams with deadlines.
//
// Reads and writes return a byte count together with an error. End of
// stream is its own error value, ErrEOF. A passed deadline gives an error
// that wraps ErrDeadlineExceeded ("... i/o timeout").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/address.h"
#include "base/clock.h"
#include "base/error.h"

namespace base {

// Not a Result<size_t>: the count is meaningful together with the error (a
// read may deliver bytes and then report the end of the stream or a
// failure, a write may have sent part of its bytes), and callers must use
// both, where a Result's value is void once its error is set.
struct [[nodiscard]] IoResult {
  size_t n = 0;
  Error err;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to b.size() bytes. Returns ErrEOF (with n == 0) at end of stream.
  virtual IoResult Read(std::span<uint8_t> b) = 0;

  // Writes all of b, or fails; b is left as it was.
  virtual IoResult Write(std::span<const uint8_t> b) = 0;

  // Closes the connection. A second Close reports ErrClosed.
  virtual Error Close() = 0;

  // Ends the sending direction: the peer reads end of stream, and reading
  // goes on (a half-close).
  virtual Error CloseWrite() = 0;

  // Ends the receiving direction without telling the peer: a Read that
  // waits now or starts later returns ErrEOF at once. May be called from
  // another thread while a Read waits; that is how one side of a relay
  // wakes the other.
  virtual Error CloseRead() = 0;

  // Closes at once with a reset instead of an orderly end; unsent bytes
  // are dropped. For cutting a connection off, so that the peer cannot take
  // it for a clean end.
  virtual Error CloseReset() = 0;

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

// As ReadAll, but appends at most `keep` bytes to `out`: the rest of the
// stream is still read to its end, and dropped. The count covers every byte
// read, kept or dropped, so n minus what was appended is what was dropped.
// Memory stays bounded by `keep` whatever the peer sends.
IoResult ReadAll(Conn& conn, std::string& out, size_t keep);

// Writes the bytes of a text.
IoResult WriteString(Conn& conn, std::string_view text);

}  // namespace base
