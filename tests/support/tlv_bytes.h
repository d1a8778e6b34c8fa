// Hand-built TLV bytes for peers that answer with broken packets. Built here
// rather than with the tlv module, so that a fault in its encoder cannot
// hide in both the peer and the probe.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace e2e {

struct TlvElement {
  uint16_t tag = 0;
  std::vector<uint8_t> value;
};

// A packet header followed by the elements. `declared_length`, when given,
// replaces the body length in the header (the body itself is unchanged).
std::vector<uint8_t> TlvPacket(uint16_t type, const std::vector<TlvElement>& elements,
                               std::optional<uint32_t> declared_length = std::nullopt);

// `v` as 4 bytes, big-endian.
std::vector<uint8_t> U32Bytes(uint32_t v);

}  // namespace e2e
