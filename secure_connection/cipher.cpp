#include "secure_connection/cipher.h"

namespace secure_connection {

CipherKey CipherKey::Schedule(std::string_view key) {
  return CipherKey(
      Rc4::New(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size())));
}

base::Result<std::unique_ptr<Cipher>> CipherKey::NewCipher() const {
  if (scheduled_.err) return {nullptr, scheduled_.err};
  // Both directions start at the first keystream byte of the key.
  return {std::make_unique<Cipher>(scheduled_.value, scheduled_.value), base::Error()};
}

base::Result<std::unique_ptr<Cipher>> NewCipher(std::string_view key) {
  return CipherKey::Schedule(key).NewCipher();
}

}  // namespace secure_connection
