// Hand-built TLV bytes for tests: expected wire images, and peers that
// answer with broken packets. Built here without the tlv module on purpose,
// so that a fault in its encoder cannot hide in both the code under test
// and the bytes it is checked against.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tlv::testutil {

// The GA answer of result code 0, error code 0 and an empty message: the 29
// bytes a success puts on the wire before RC4.
inline const std::vector<uint8_t> kOkResponse = {
    0x00, 0x80, 0x00, 0x00, 0x00, 0x17,                          // answer, 23 bytes
    0x00, 0x81, 0x00, 0x00, 0x00, 0x01, 0x00,                    // code 0
    0x00, 0x82, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,  // error code 0
    0x00, 0x83, 0x00, 0x00, 0x00, 0x00,                          // empty message
};

struct TlvElement {
  uint16_t tag = 0;
  std::vector<uint8_t> value;
};

// A packet header followed by the elements. `declared_length`, when given,
// replaces the body length in the header (the body itself is unchanged).
std::vector<uint8_t> TlvPacket(uint16_t type, const std::vector<TlvElement>& elements,
                               std::optional<uint32_t> declared_length = std::nullopt);

// A packet or element header alone: `type` (u16) then `length` (u32).
std::vector<uint8_t> TlvHeader(uint16_t type, uint32_t length);

// `v` as 4 bytes, big-endian.
std::vector<uint8_t> U32Bytes(uint32_t v);

// The bytes of a text, for element values.
std::vector<uint8_t> TextBytes(std::string_view text);

// A copy of an element's value as the parser found it, to compare.
inline std::vector<uint8_t> Value(std::span<const uint8_t> value) {
  return {value.begin(), value.end()};
}

}  // namespace tlv::testutil
