/*
 * Encodes GA requests and answers into byte vectors, then optionally runs them through a new
 * cipher. Packets come out in plain form, so the transform is a separate last step before sending.
 */
#include "bench/ga_wire.h"

#include "base/buffer.h"
#include "secure_connection/cipher.h"
#include "tlv/ga_codec.h"
#include "tlv/tlv_packet.h"

namespace bench {
namespace {

std::vector<uint8_t> Packet(uint16_t type, std::span<const tlv::KvPair> pairs) {
  base::Buffer packet;
  // An in-memory buffer takes every byte; a failure here would be a bug.
  if (tlv::EncodeTlvPacket(packet, type, pairs)) return {};
  const auto bytes = packet.Bytes();
  return {bytes.begin(), bytes.end()};
}

}  // namespace

std::vector<uint8_t> GaRequestPacket(std::string_view session, std::string_view nexthopsVal,
                                     std::string_view dst) {
  return Packet(tlv::AddrPackTagV2, tlv::EncodeGARequest(session, nexthopsVal, dst));
}

std::vector<uint8_t> GaOkResponsePacket() {
  const tlv::GARespElements ok(tlv::TLVReplyOk, tlv::TLVReplyNoErr, "");
  return Packet(tlv::TypeGAResp, ok.Pairs());
}

// Each call starts a new cipher, so pass all opening bytes at once: a second call would reuse the
// keystream from its start instead of continuing it.
std::vector<uint8_t> TransformOpening(std::string_view key, std::vector<uint8_t> bytes) {
  auto [cipher, err] = secure_connection::NewCipher(key);
  if (err) return {};
  cipher->Encode(bytes);
  return bytes;
}

}  // namespace bench
