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

// A key whose RC4 schedule has run once. Every pair taken from it starts
// from a copy of the scheduled state, the keystream a fresh schedule of the
// same key gives; a long-lived key (the handshake key of a process) so
// pays the schedule once rather than once per connection. The state is as
// secret as the key it came from.
class CipherKey {
 public:
  // The key's bytes as they are form the RC4 key (1 to 256 bytes); a key of
  // any other size is kept with its error, which every NewCipher gives.
  static CipherKey Schedule(std::string_view key);

  // A new pair, both directions at the first keystream byte; or the key's
  // error ("rc4: invalid key size N").
  base::Result<std::unique_ptr<Cipher>> NewCipher() const;

 private:
  explicit CipherKey(base::Result<Rc4> scheduled) : scheduled_(std::move(scheduled)) {}
  base::Result<Rc4> scheduled_;
};

// A pair from a key scheduled for this one call: CipherKey::Schedule(key)
// .NewCipher().
base::Result<std::unique_ptr<Cipher>> NewCipher(std::string_view key);

}  // namespace secure_connection
