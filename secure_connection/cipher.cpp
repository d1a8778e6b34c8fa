#include "secure_connection/cipher.h"

namespace secure_connection {

base::Result<std::unique_ptr<Cipher>> NewCipher(std::string_view key) {
  auto [enc, err] =
      Rc4::New(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  if (err) return {nullptr, err};
  // Both directions start at the first keystream byte of the key.
  return {std::make_unique<Cipher>(enc, enc), base::Error()};
}

}  // namespace secure_connection
