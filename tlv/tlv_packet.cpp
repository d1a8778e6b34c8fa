#include "tlv/tlv_packet.h"

#include <array>
#include <limits>

#include "base/big_endian.h"
#include "base/log.h"
#include "tlv/tlv_pool.h"

namespace tlv {
namespace {

base::Error encodeType(base::Buffer& buffer, uint16_t tlvType) {
  uint8_t b[TLVTypeLength];
  base::StoreU16(b, tlvType);
  return buffer.Write(b);
}

base::Error encodeTotalLen(base::Buffer& buffer, int64_t totalLen) {
  // The body length field has 32 bits; refusing here keeps a too-large body
  // from going out with a wrapped-around length.
  if (totalLen < 0 || totalLen > std::numeric_limits<uint32_t>::max()) {
    return base::Errorf("tlv body length %v exceeds 32 bits", totalLen);
  }
  uint8_t b[TLVLenLength];
  base::StoreU32(b, static_cast<uint32_t>(totalLen));
  return buffer.Write(b);
}

}  // namespace

base::Error EncodeTlvPacket(base::Buffer& packet, uint16_t tlvType, std::span<const KvPair> pairs) {
  if (base::Error err = encodeType(packet, tlvType); err) {
    return base::Errorf("encode tlv type [%v] failed: %v", tlvType, err);
  }
  if (base::Error err = encodeTotalLen(packet, getTlvPairsLen(pairs)); err) {
    return base::Errorf("encode tlv totalLen failed: %v", err);
  }
  for (const KvPair& pair : pairs) {
    if (base::Error err = EncodeBytes(packet, pair.Key, pair.Value); err) {
      return base::Errorf("encode tlv bytes [%v:%v] failed: %v", pair.Key, pair.Value, err);
    }
  }
  return base::Error();
}

base::IoResult SendTlvPacket(base::Conn& conn, uint16_t tlvType, std::span<const KvPair> pairs) {
  // Back to the pool on every way out, after the write.
  PooledBytesBuffer packet;
  if (base::Error err = EncodeTlvPacket(*packet, tlvType, pairs); err) return {0, err};
  // Header and elements leave in one write so a peer never sees half a
  // packet from us between two writes.
  return conn.Write((*packet).Bytes());
}

base::Result<PacketHeader> CheckTlvHeader(std::span<const uint8_t> header, uint16_t tlvType,
                                          size_t bufSize) {
  const auto [h, header_err] = DecodeHeaderTypeLength(header);
  if (header_err) {
    base::log::WithField("alarm", "msg")
        .Errorf("ReadTlvPacket decode header:%+v, err:%v", header, header_err);
    return {{}, header_err};
  }
  if (h.type != tlvType) {
    return {{}, base::Errorf("ReadTlvPacket unknown tlvType:%v not expected %v", h.type, tlvType)};
  }
  // Checked before any body byte is read: the peer's length never sizes an
  // allocation and never overruns the caller's buffer.
  if (uint64_t{h.length} > bufSize) {
    return {{}, base::Errorf("ReadTlvPacket len:%d exceed buffer size: %d", h.length, bufSize)};
  }
  return {h, base::Error()};
}

base::Result<std::span<const uint8_t>> ReadTlvBody(base::Conn& conn, uint16_t tlvType,
                                                   std::span<uint8_t> buf) {
  std::array<uint8_t, TLVTLLength> header{};
  if (base::IoResult r = base::ReadFull(conn, header); r.err) return {{}, r.err};
  const auto [h, err] = CheckTlvHeader(header, tlvType, buf.size());
  if (err) return {{}, err};
  const std::span<uint8_t> body = buf.first(h.length);
  if (!body.empty()) {
    const base::IoResult r = base::ReadFull(conn, body);
    if (r.err) return {{}, r.err};
    if (r.n != body.size()) {
      base::log::WithField("alarm", "msg")
          .Errorf("ReadTlvPacket ReadFull len failed, %v:%v", r.n, h.length);
    }
  }
  return {body, base::Error()};
}

base::Result<TlvMap> ReadTlvPacket(base::Conn& conn, uint16_t tlvType, std::span<uint8_t> buf) {
  auto [body, err] = ReadTlvBody(conn, tlvType, buf);
  if (err) return {TlvMap(), err};
  return ParseTlvMessage(body);
}

}  // namespace tlv
