// The RC4 stream cipher, with a copyable state.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace secure_connection {

class Rc4 {
 public:
  // Runs the key schedule (no keystream bytes discarded). Keys of 1 to 256
  // bytes; otherwise the error "rc4: invalid key size N".
  static base::Result<Rc4> New(std::span<const uint8_t> key);

  // XORs `bytes` in place with the next keystream bytes.
  void XorKeyStream(std::span<uint8_t> bytes);

 private:
  Rc4() = default;
  std::array<uint8_t, 256> s_{};
  uint8_t i_ = 0, j_ = 0;
};

}  // namespace secure_connection
