#include "tlv/tlv_ga.h"

#include "base/log.h"
#include "tlv/tlv_packet.h"
#include "tlv/tlv_pool.h"

namespace tlv {
namespace {

std::span<const uint8_t> BytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

KvPair PairOf(uint16_t key, const std::string& text) {
  return KvPair{key, static_cast<int64_t>(text.size()), BytesOf(text)};
}

// Holds a read buffer for the length of one Read; the map's views point
// into it, so it goes back only after Decode has copied what it keeps.
class PooledReadBuffer {
 public:
  PooledReadBuffer() : buffer_(tlvBufPool.Get()) {}
  ~PooledReadBuffer() { tlvBufPool.Put(std::move(buffer_)); }
  PooledReadBuffer(const PooledReadBuffer&) = delete;
  PooledReadBuffer& operator=(const PooledReadBuffer&) = delete;
  std::span<uint8_t> Span() { return *buffer_; }

 private:
  std::unique_ptr<TlvReadBuffer> buffer_;
};

}  // namespace

std::array<KvPair, 3> GAReq::encode() const {
  return {PairOf(AddrSessionId, Session), PairOf(AddrNexthop, NexthopsVal),
          PairOf(AddrDomain, DstAddr)};
}

base::IoResult GAReq::Write(base::Conn& conn) const {
  const std::array<KvPair, 3> pairs = encode();
  return SendTlvPacket(conn, AddrPackTagV2, pairs);
}

base::Error GAResp::Read(base::Conn& conn) {
  PooledReadBuffer buf;
  auto [map, err] = ReadTlvPacket(conn, TypeGAResp, buf.Span());
  if (err) return err;
  base::log::Tracef("[%v][GAResp] ReadTlvPacket success, pairs:%+v", Session, map);
  if (base::Error derr = Decode(map); derr) {
    base::log::Errorf("[%v][GAResp] Decode failed, tlvMapLen:%v, err:%v", Session, map.size(),
                      derr);
    return derr;
  }
  return base::Error();
}

base::Error GAResp::Decode(const TlvMap& map) {
  if (map.empty()) return base::Error::New("empty tlv pair");

  const std::span<const uint8_t>* code = map.Find(TypeGARespCode);
  if (code == nullptr) return base::Errorf("[%v] no TypeGARespCode tlv pair", Session);
  if (code->size() != 1) {
    base::log::WithField("alarm", "msg")
        .Errorf("[%v] TypeGARespCode failed, len:%v", Session, code->size());
    return TlvErrorRespCodeInvalid;
  }
  Code = (*code)[0];

  if (const std::span<const uint8_t>* errCode = map.Find(TypeGARespErrCode); errCode != nullptr) {
    if (errCode->size() != 4) {
      base::log::WithField("alarm", "msg")
          .Errorf("[%v] TypeGARespErrCode failed, len:%v", Session, errCode->size());
      return TlvErrorRespErrCodeInvalid;
    }
    const uint8_t* p = errCode->data();
    ErrCode =
        (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  } else {
    base::log::Errorf("[%v] no TypeGARespErrCode tlv pair, ok:%v", Session, false);
  }

  if (const std::span<const uint8_t>* msg = map.Find(TypeGARespErrMsg); msg != nullptr) {
    // A copy: the view points into a pooled buffer that is reused.
    ErrMsg.assign(reinterpret_cast<const char*>(msg->data()), msg->size());
  }
  return base::Error();
}

base::Error GAResp::CheckReply() const {
  if (Code == TLVReplyOk) return base::Error();
  return base::Errorf("%v-code:%v-%v", ErrMsg, Code, ErrCode);
}

}  // namespace tlv
