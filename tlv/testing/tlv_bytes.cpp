/*
 * Assembles big-endian headers and elements byte by byte with plain shifts and appends. TlvPacket
 * builds the body first, because its size is the header's length unless the caller declares
 * another.
 */
#include "tlv/testing/tlv_bytes.h"

namespace tlv::testutil {
namespace {

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  // Shifts of 24, 16, 8 and 0 put the top byte first. `shift` has to be signed, as the loop ends
  // when it reaches -8.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

std::vector<uint8_t> U32Bytes(uint32_t v) {
  std::vector<uint8_t> out;
  PutU32(out, v);
  return out;
}

std::vector<uint8_t> TlvHeader(uint16_t type, uint32_t length) {
  std::vector<uint8_t> out;
  PutU16(out, type);
  PutU32(out, length);
  return out;
}

std::vector<uint8_t> TextBytes(std::string_view text) {
  return {text.begin(), text.end()};
}

std::vector<uint8_t> TlvPacket(uint16_t type, const std::vector<TlvElement>& elements,
                               std::optional<uint32_t> declared_length) {
  std::vector<uint8_t> body;
  for (const TlvElement& e : elements) {
    PutU16(body, e.tag);
    PutU32(body, static_cast<uint32_t>(e.value.size()));
    body.insert(body.end(), e.value.begin(), e.value.end());
  }
  // No elements with a declared length of 9 give six bytes that promise nine more.
  std::vector<uint8_t> packet =
      TlvHeader(type, declared_length.value_or(static_cast<uint32_t>(body.size())));
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

}  // namespace tlv::testutil
