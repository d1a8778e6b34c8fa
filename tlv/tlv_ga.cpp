/*
 * Sends the GA request as one packet and turns the answer into the fields of a GAResp. Read
 * fetches and parses the packet, TakePacket wraps Decode with log lines, and Decode copies what
 * DecodeGAResp found into the record. An error-free Read only means the answer was decoded;
 * CheckReply then tells whether the node accepted.
 */
#include "tlv/tlv_ga.h"

#include "base/log.h"
#include "tlv/ga_codec.h"
#include "tlv/tlv_packet.h"
#include "tlv/tlv_pool.h"

namespace tlv {

std::array<KvPair, 3> GAReq::encode() const {
  return EncodeGARequest(Session, NexthopsVal, DstAddr);
}

base::IoResult GAReq::Write(base::Conn& conn) const {
  const std::array<KvPair, 3> pairs = encode();
  return SendTlvPacket(conn, AddrPackTagV2, pairs);
}

base::Error GAResp::Read(base::Conn& conn) {
  // The map's views point into this buffer, so it goes back only after
  // Decode has copied what it keeps.
  PooledReadBuffer buf;
  auto [map, err] = ReadTlvPacket(conn, TypeGAResp, buf.Span());
  // Transport and framing errors leave before TakePacket, so they get no "Decode failed" line.
  if (err) return err;
  return TakePacket(map);
}

base::Error GAResp::TakePacket(const TlvMap& map) {
  base::log::Tracef("[%v][GAResp] ReadTlvPacket success, pairs:%+v", Session, map);
  if (base::Error derr = Decode(map); derr) {
    base::log::Errorf("[%v][GAResp] Decode failed, tlvMapLen:%v, err:%v", Session, map.size(),
                      derr);
    return derr;
  }
  return base::Error();
}

base::Error GAResp::Decode(const TlvMap& map) {
  using Problem = GARespFields::Problem;
  const GARespFields fields = DecodeGAResp(map);
  switch (fields.problem) {
    case Problem::kEmpty:
      return base::Error::New("empty tlv pair");
    case Problem::kNoCode:
      return base::Errorf("[%v] no TypeGARespCode tlv pair", Session);
    case Problem::kCodeLength:
      base::log::WithField("alarm", "msg")
          .Errorf("[%v] TypeGARespCode failed, len:%v", Session, fields.bad_length);
      return TlvErrorRespCodeInvalid;
    case Problem::kErrCodeLength:
      // The code element was valid, so it is stored although decoding fails; ErrCode and ErrMsg
      // keep their earlier values.
      Code = *fields.code;
      base::log::WithField("alarm", "msg")
          .Errorf("[%v] TypeGARespErrCode failed, len:%v", Session, fields.bad_length);
      return TlvErrorRespErrCodeInvalid;
    case Problem::kNone:
      break;
  }
  Code = *fields.code;
  // A missing error code is logged but is no failure, and the old ErrCode stays.
  if (fields.errCode) {
    ErrCode = *fields.errCode;
  } else {
    base::log::Errorf("[%v] no TypeGARespErrCode tlv pair, ok:%v", Session, false);
  }
  if (fields.errMsg) {
    // A copy: the view points into a pooled buffer that is reused.
    ErrMsg.assign(reinterpret_cast<const char*>(fields.errMsg->data()), fields.errMsg->size());
  }
  return base::Error();
}

base::Error GAResp::CheckReply() const {
  // Code alone decides: with Code 0, a nonzero ErrCode or a message is ignored.
  if (Code == TLVReplyOk) return base::Error();
  return base::Errorf("%v-code:%v-%v", ErrMsg, Code, ErrCode);
}

}  // namespace tlv
