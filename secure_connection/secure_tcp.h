// A connection that RC4-transforms everything read and written through it.
//
// It does not own the inner connection: dropping the wrapper leaves the
// inner connection open (Close is forwarded like every other operation).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/conn.h"
#include "secure_connection/cipher.h"

namespace secure_connection {

class WrapSecureTCPConn final : public base::Conn {
 public:
  WrapSecureTCPConn(base::Conn& inner, Cipher& cipher) : inner_(inner), cipher_(cipher) {}

  // Decodes exactly the bytes received, also when an error comes with them;
  // a read of 0 bytes leaves the keystream where it was.
  base::IoResult Read(std::span<uint8_t> b) override;
  // Encodes all of b into a buffer of the wrapper's own and writes that;
  // the caller's bytes stay as they were. The keystream advances by the
  // whole length even when the write fails or is short.
  base::IoResult Write(std::span<const uint8_t> b) override;

  base::Error Close() override { return inner_.Close(); }
  base::Error CloseWrite() override { return inner_.CloseWrite(); }
  base::Error CloseRead() override { return inner_.CloseRead(); }
  base::Error CloseReset() override { return inner_.CloseReset(); }
  base::NetAddr LocalAddr() const override { return inner_.LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return inner_.RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return inner_.SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return inner_.SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return inner_.SetWriteDeadline(t); }

 private:
  base::Conn& inner_;             // the wrapped connection (not owned)
  Cipher& cipher_;                // the keystream pair of this connection (not owned)
  std::vector<uint8_t> scratch_;  // outgoing bytes after the transform
};

inline WrapSecureTCPConn NewWrapSecureTCPConn(base::Conn& conn, Cipher& cipher) {
  return WrapSecureTCPConn(conn, cipher);
}

}  // namespace secure_connection
