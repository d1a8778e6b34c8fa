// A pair of RC4 keystreams for one connection: `enc` for bytes going out,
// `dec` for bytes coming in. Both start at the first keystream byte of the
// key.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "secure_connection/rc4.h"

namespace secure_connection {

class Cipher {
 public:
  Cipher(Rc4 enc, Rc4 dec) : enc_(enc), dec_(dec) {}

  // XOR in place with the next bytes of the outgoing / incoming keystream.
  void Encode(std::span<uint8_t> bytes) { enc_.XorKeyStream(bytes); }
  void Decode(std::span<uint8_t> bytes) { dec_.XorKeyStream(bytes); }

  // An independent pair standing at the same keystream positions.
  std::unique_ptr<Cipher> Copy() const { return std::make_unique<Cipher>(enc_, dec_); }

 private:
  Rc4 enc_;
  Rc4 dec_;
};

// The key's bytes as they are form the RC4 key (1 to 256 bytes); any other
// size gives "rc4: invalid key size N".
base::Result<std::unique_ptr<Cipher>> NewCipher(std::string_view key);

}  // namespace secure_connection
