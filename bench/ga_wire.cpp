#include "bench/ga_wire.h"

#include <span>

#include "base/buffer.h"
#include "secure_connection/cipher.h"
#include "tlv/tlv.h"

namespace bench {
namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::vector<uint8_t> Packet(uint16_t type, const base::Buffer& body) {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(type >> 8));
  out.push_back(static_cast<uint8_t>(type));
  const auto len = static_cast<uint32_t>(body.Len());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(len >> shift));
  const auto b = body.Bytes();
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

std::vector<uint8_t> GaRequestPacket(std::string_view session, std::string_view nexthopsVal,
                                     std::string_view dst) {
  base::Buffer body;
  tlv::EncodeBytes(body, tlv::AddrSessionId, Bytes(session));
  tlv::EncodeBytes(body, tlv::AddrNexthop, Bytes(nexthopsVal));
  tlv::EncodeBytes(body, tlv::AddrDomain, Bytes(dst));
  return Packet(tlv::AddrPackTagV2, body);
}

std::vector<uint8_t> GaOkResponsePacket() {
  base::Buffer body;
  const uint8_t code[] = {tlv::TLVReplyOk};
  const uint8_t errCode[] = {0, 0, 0, 0};
  tlv::EncodeBytes(body, tlv::TypeGARespCode, code);
  tlv::EncodeBytes(body, tlv::TypeGARespErrCode, errCode);
  tlv::EncodeBytes(body, tlv::TypeGARespErrMsg, {});
  return Packet(tlv::TypeGAResp, body);
}

std::vector<uint8_t> TransformOpening(std::string_view key, std::vector<uint8_t> bytes) {
  auto [cipher, err] = secure_connection::NewCipher(key);
  if (err) return {};
  cipher->Encode(bytes);
  return bytes;
}

}  // namespace bench
