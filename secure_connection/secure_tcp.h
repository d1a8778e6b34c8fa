// A connection that RC4-transforms everything read and written through it.
//
// It does not own the inner connection: dropping the wrapper leaves the
// inner connection open (Close is forwarded like every other operation).
#pragma once

#include <cstdint>
#include <span>

#include "base/conn.h"
#include "secure_connection/cipher.h"

namespace secure_connection {

class WrapSecureTCPConn final : public base::Conn {
 public:
  WrapSecureTCPConn(base::Conn& conn, Cipher& cipher) : Conn_(conn), Cipher_(cipher) {}

  // Decodes exactly the bytes received, also when an error comes with them;
  // a read of 0 bytes leaves the keystream where it was.
  base::IoResult Read(std::span<uint8_t> b) override;
  // Encodes all of b in place, then writes it. The keystream advances by the
  // whole length even when the write fails or is short.
  base::IoResult Write(std::span<uint8_t> b) override;

  base::Error Close() override { return Conn_.Close(); }
  base::NetAddr LocalAddr() const override { return Conn_.LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return Conn_.RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return Conn_.SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return Conn_.SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return Conn_.SetWriteDeadline(t); }

 private:
  base::Conn& Conn_;
  Cipher& Cipher_;
};

inline WrapSecureTCPConn NewWrapSecureTCPConn(base::Conn& conn, Cipher& cipher) {
  return WrapSecureTCPConn(conn, cipher);
}

}  // namespace secure_connection
