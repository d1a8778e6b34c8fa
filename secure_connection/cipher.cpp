/*
 * Schedules an RC4 key once, then XORs its keystream over each direction's bytes. The pairs share
 * one read-only block, and each direction keeps its own offset into it.
 */
#include "secure_connection/cipher.h"

#include <algorithm>
#include <cstring>

namespace secure_connection {
namespace {

// A word at a time: the keystream's start is ready, so this is plain XOR.
void XorBytes(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
    uint64_t a, b;
    // memcpy because either pointer may be unaligned, as when offset_ is 3.
    std::memcpy(&a, dst + i, sizeof a);
    std::memcpy(&b, src + i, sizeof b);
    a ^= b;
    std::memcpy(dst + i, &a, sizeof a);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

}  // namespace

void Cipher::Stream::Xor(std::span<uint8_t> bytes) {
  // With offset_ at 500, a 20-byte call takes 12 bytes here and 8 from own_.
  if (offset_ < KeystreamStart::kSize) {
    const size_t n = std::min(bytes.size(), KeystreamStart::kSize - offset_);
    XorBytes(bytes.data(), start_->bytes.data() + offset_, n);
    offset_ += n;
    bytes = bytes.subspan(n);
    if (bytes.empty()) return;
  }
  // Copied, since the shared state must stay at byte 512 for other directions.
  if (!own_) own_.emplace(start_->after);
  own_->XorKeyStream(bytes);
}

CipherKey CipherKey::Schedule(std::string_view key) {
  auto [rc4, err] =
      Rc4::New(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  if (err) return CipherKey(nullptr, std::move(err));
  // XOR over zeros leaves the keystream itself, and moves rc4 to the state stored as `after`.
  std::array<uint8_t, KeystreamStart::kSize> bytes{};
  rc4.XorKeyStream(bytes);
  return CipherKey(std::make_shared<const KeystreamStart>(KeystreamStart{bytes, rc4}),
                   base::Error());
}

base::Result<std::unique_ptr<Cipher>> CipherKey::NewCipher() const {
  // start_ is null on error, so this check must come first.
  if (err_) return {nullptr, err_};
  // Both directions start at the first keystream byte of the key.
  return {std::make_unique<Cipher>(start_), base::Error()};
}

base::Result<std::unique_ptr<Cipher>> NewCipher(std::string_view key) {
  return CipherKey::Schedule(key).NewCipher();
}

}  // namespace secure_connection
