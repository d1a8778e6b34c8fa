// What every fuzz target of this project shares.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/testing/script_conn.h"
#include "secure_connection/cipher.h"
#include "secure_connection/secure_tcp.h"

namespace fuzz {

// A property the target checks; a broken one is a crash the fuzzer keeps.
inline void Require(bool ok) {
  if (!ok) std::abort();
}

// The handshake key of every target: the inputs are taken as already
// transformed, or transformed here, with it.
inline constexpr std::string_view kKey = "fuzz-key-of-22-chars!!";

// Decode failures log a line each; the fuzzer would spend its time writing
// them. Call from LLVMFuzzerInitialize.
inline void SilenceLog() {
  base::log::Output quiet;
  quiet.sink = [](std::string_view) {};
  base::log::SetOutput(std::move(quiet));
}

// A cipher pair for kKey.
inline std::unique_ptr<secure_connection::Cipher> MustCipher() {
  auto [cipher, err] = secure_connection::NewCipher(kKey);
  Require(!err);
  return std::move(cipher);
}

// The input as the peer sends it: encrypted with kKey, and read back here
// through an RC4 wrapper of our own with the same key, so a target can
// check that reading conn() gives what reading the plain bytes gives.
class EncryptedStream {
 public:
  // Each read of the encrypted bytes returns at most `max_read` of them.
  EncryptedStream(std::span<const uint8_t> plain, size_t max_read)
      : inner_(Encrypted(plain)), cipher_(MustCipher()), wrapped_(inner_, *cipher_) {
    inner_.SetMaxRead(max_read);
  }
  EncryptedStream(const EncryptedStream&) = delete;
  EncryptedStream& operator=(const EncryptedStream&) = delete;

  // Reads decrypt what the peer sent.
  base::Conn& conn() { return wrapped_; }
  // The encrypted bytes, to see what the reader left unread.
  const base::testutil::ScriptConn& inner() const { return inner_; }

 private:
  static std::vector<uint8_t> Encrypted(std::span<const uint8_t> plain) {
    std::vector<uint8_t> bytes(plain.begin(), plain.end());
    MustCipher()->Encode(bytes);
    return bytes;
  }

  base::testutil::ScriptConn inner_;
  std::unique_ptr<secure_connection::Cipher> cipher_;
  secure_connection::WrapSecureTCPConn wrapped_;
};

}  // namespace fuzz
