// A pair of RC4 keystreams for one connection: `enc` for bytes going out,
// `dec` for bytes coming in. Both start at the first keystream byte of the
// key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "secure_connection/rc4.h"

namespace secure_connection {

// The first bytes of a key's keystream, which every pair made from the key
// begins with, and the RC4 state that follows them. A handshake fits in
// them: its bytes are XORed with these, and no state of its own is made
// unless a direction goes further.
struct KeystreamStart {
  static constexpr size_t kSize = 512;
  std::array<uint8_t, kSize> bytes;
  Rc4 after;
};

class Cipher {
 public:
  explicit Cipher(std::shared_ptr<const KeystreamStart> start)
      : start_(std::move(start)), enc_(start_.get()), dec_(start_.get()) {}

  // XOR in place with the next bytes of the outgoing / incoming keystream.
  void Encode(std::span<uint8_t> bytes) { enc_.Xor(bytes); }
  void Decode(std::span<uint8_t> bytes) { dec_.Xor(bytes); }

  // An independent pair standing at the same keystream positions.
  std::unique_ptr<Cipher> Copy() const { return std::make_unique<Cipher>(*this); }

 private:
  // One direction: the shared start while it lasts, then a state of its own
  // taken from where the start ends.
  class Stream {
   public:
    explicit Stream(const KeystreamStart* start) : start_(start) {}
    void Xor(std::span<uint8_t> bytes);

   private:
    const KeystreamStart* start_;
    size_t offset_ = 0;  // keystream bytes used, up to the start's size
    std::optional<Rc4> own_;
  };

  std::shared_ptr<const KeystreamStart> start_;
  Stream enc_;
  Stream dec_;
};

// A key whose RC4 schedule, and the start of its keystream, have been
// worked out once. Every pair taken from it gives the keystream a fresh
// schedule of the same key gives; a long-lived key (the handshake key of a
// process) so pays the schedule once rather than once per connection. What
// it holds is as secret as the key it came from.
class CipherKey {
 public:
  // The key's bytes as they are form the RC4 key (1 to 256 bytes); a key of
  // any other size is kept with its error, which every NewCipher gives.
  static CipherKey Schedule(std::string_view key);

  // A new pair, both directions at the first keystream byte; or the key's
  // error ("rc4: invalid key size N").
  base::Result<std::unique_ptr<Cipher>> NewCipher() const;

 private:
  CipherKey(std::shared_ptr<const KeystreamStart> start, base::Error err)
      : start_(std::move(start)), err_(std::move(err)) {}
  std::shared_ptr<const KeystreamStart> start_;
  base::Error err_;
};

// A pair from a key scheduled for this one call: CipherKey::Schedule(key)
// .NewCipher().
base::Result<std::unique_ptr<Cipher>> NewCipher(std::string_view key);

}  // namespace secure_connection
