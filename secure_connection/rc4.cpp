#include "secure_connection/rc4.h"

#include "base/format.h"

namespace secure_connection {

base::Result<Rc4> Rc4::New(std::span<const uint8_t> key) {
  if (key.empty() || key.size() > 256) {
    return {Rc4(), base::Errorf("rc4: invalid key size %d", key.size())};
  }
  Rc4 c;
  for (size_t i = 0; i < c.s_.size(); ++i) c.s_[i] = static_cast<uint8_t>(i);
  // A wrapping key index instead of i % size: the division dominated the
  // schedule, which every handshake pays once.
  uint8_t j = 0;
  size_t k = 0;
  for (size_t i = 0; i < c.s_.size(); ++i) {
    j = static_cast<uint8_t>(j + c.s_[i] + key[k]);
    std::swap(c.s_[i], c.s_[j]);
    if (++k == key.size()) k = 0;
  }
  return {c, base::Error()};
}

void Rc4::XorKeyStream(std::span<uint8_t> bytes) {
  // Locals keep the indices in registers; uint8_t arithmetic wraps mod 256
  // as the algorithm wants.
  uint8_t i = i_;
  uint8_t j = j_;
  for (uint8_t& b : bytes) {
    i = static_cast<uint8_t>(i + 1);
    const uint8_t si = s_[i];
    j = static_cast<uint8_t>(j + si);
    const uint8_t sj = s_[j];
    s_[i] = sj;
    s_[j] = si;
    b ^= s_[static_cast<uint8_t>(si + sj)];
  }
  i_ = i;
  j_ = j;
}

}  // namespace secure_connection
