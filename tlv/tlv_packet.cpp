#include "tlv/tlv_packet.h"

#include <array>
#include <limits>

#include "base/log.h"
#include "tlv/tlv_pool.h"

namespace tlv {
namespace {

// Hands the packet buffer back to the pool on every way out of the send.
class PooledBuffer {
 public:
  PooledBuffer() : buffer_(getBytesBuffer()) {}
  ~PooledBuffer() { putBytesBuffer(std::move(buffer_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  base::Buffer& operator*() { return *buffer_; }

 private:
  std::unique_ptr<base::Buffer> buffer_;
};

base::Error encodeType(base::Buffer& buffer, uint16_t tlvType) {
  const uint8_t b[TLVTypeLength] = {static_cast<uint8_t>(tlvType >> 8),
                                    static_cast<uint8_t>(tlvType)};
  return buffer.Write(b);
}

base::Error encodeTotalLen(base::Buffer& buffer, int64_t totalLen) {
  // The body length field has 32 bits; refusing here keeps a too-large body
  // from going out with a wrapped-around length.
  if (totalLen < 0 || totalLen > std::numeric_limits<uint32_t>::max()) {
    return base::Errorf("tlv body length %v exceeds 32 bits", totalLen);
  }
  const auto len = static_cast<uint32_t>(totalLen);
  const uint8_t b[TLVLenLength] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                                   static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  return buffer.Write(b);
}

}  // namespace

base::IoResult SendTlvPacket(base::Conn& conn, uint16_t tlvType, std::span<const KvPair> pairs) {
  PooledBuffer packet;
  if (base::Error err = encodeType(*packet, tlvType); err) {
    return {0, base::Errorf("encode tlv type [%v] failed: %v", tlvType, err)};
  }
  if (base::Error err = encodeTotalLen(*packet, getTlvPairsLen(pairs)); err) {
    return {0, base::Errorf("encode tlv totalLen failed: %v", err)};
  }
  for (const KvPair& pair : pairs) {
    if (base::Error err = EncodeBytes(*packet, pair.Key, pair.Value); err) {
      return {0, base::Errorf("encode tlv bytes [%v:%v] failed: %v", pair.Key, pair.Value, err)};
    }
  }
  // Header and elements leave in one write so a peer never sees half a
  // packet from us between two writes.
  return conn.Write((*packet).Bytes());
}

std::pair<TlvMap, base::Error> ReadTlvPacket(base::Conn& conn, uint16_t tlvType,
                                             std::span<uint8_t> buf) {
  std::array<uint8_t, TLVTLLength> header{};
  if (base::IoResult r = base::ReadFull(conn, header); r.err) return {TlvMap(), r.err};

  const HeaderTypeLength h = DecodeHeaderTypeLength(header);
  if (h.err) {
    base::log::WithField("alarm", "msg")
        .Errorf("ReadTlvPacket decode header:%+v, err:%v", std::span<const uint8_t>(header), h.err);
    return {TlvMap(), h.err};
  }
  if (h.type != tlvType) {
    return {TlvMap(),
            base::Errorf("ReadTlvPacket unknown tlvType:%v not expected %v", h.type, tlvType)};
  }
  // Checked before any body byte is read: the peer's length never sizes an
  // allocation and never overruns the caller's buffer.
  if (uint64_t{h.length} > buf.size()) {
    return {TlvMap(),
            base::Errorf("ReadTlvPacket len:%d exceed buffer size: %d", h.length, buf.size())};
  }
  const std::span<uint8_t> body = buf.first(h.length);
  if (!body.empty()) {
    const base::IoResult r = base::ReadFull(conn, body);
    if (r.err) return {TlvMap(), r.err};
    if (r.n != body.size()) {
      base::log::WithField("alarm", "msg")
          .Errorf("ReadTlvPacket ReadFull len failed, %v:%v", r.n, h.length);
    }
  }
  return ParseTlvMessage(body);
}

}  // namespace tlv
