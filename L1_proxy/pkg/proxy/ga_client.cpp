/*
 * Builds the transformed request once, then judges the reply as it arrives in pieces. Feed hands
 * bytes to TakeHeader until the 6 header bytes are in, then to TakeBody; with the last body byte
 * Judge parses the body and settles the verdict, while failures end in Fail. One cipher decodes
 * header and body in arrival order, so each reply byte must go through Decode exactly once. Start
 * has to succeed before Request or Feed is used, since it makes the cipher and the request buffer.
 */
#include "L1_proxy/pkg/proxy/ga_client.h"

#include <algorithm>
#include <utility>

#include "L1_proxy/pkg/ctrl/connect_server.h"
#include "base/format.h"
#include "base/log.h"
#include "tlv/tlv_packet.h"

namespace proxy {

void GaClientHandshake::ToBytesPool::operator()(base::Buffer* b) const {
  tlv::putBytesBuffer(std::unique_ptr<base::Buffer>(b));
}

void GaClientHandshake::ToReadPool::operator()(tlv::TlvReadBuffer* b) const {
  tlv::tlvBufPool.Put(std::unique_ptr<tlv::TlvReadBuffer>(b));
}

base::Result<GaClientHandshake> GaClientHandshake::Start(std::string_view key,
                                                         GaClientRequest request) {
  return Start(secure_connection::CipherKey::Schedule(key), std::move(request));
}

base::Result<GaClientHandshake> GaClientHandshake::Start(const secure_connection::CipherKey& key,
                                                         GaClientRequest request) {
  GaClientHandshake hs;
  // The session moves into the answer first; from here on request.session is spent, and the log
  // lines and the packet read it through the reference below.
  hs.answer_.Session = std::move(request.session);
  const std::string& session = hs.answer_.Session;

  auto [cipher, cipherErr] = key.NewCipher();
  if (cipherErr) {
    base::log::Errorf("[%s] tlvencode cipher failed: %v", session, cipherErr);
    return {GaClientHandshake(), std::move(cipherErr)};
  }
  hs.cipher_ = std::move(cipher);

  tlv::GAReq req;
  req.Session = session;
  req.DstAddr = std::string(request.dstAddr);
  // The 2 is the length of the "0;" put in front of the hops.
  req.NexthopsVal.reserve(2 + request.nexthops.size());
  req.NexthopsVal.append("0;").append(request.nexthops);
  hs.request_.reset(tlv::getBytesBuffer().release());
  const std::array<tlv::KvPair, 3> pairs = req.encode();
  // Only a body beyond 32 bits of length fails here; it is reported as the
  // write it would have been.
  if (base::Error err = tlv::EncodeTlvPacket(*hs.request_, tlv::AddrPackTagV2, pairs)) {
    return {GaClientHandshake(), hs.WriteFailed(std::move(err))};
  }
  // Transforms the finished packet in place, so Request() gives wire bytes; a second Encode would
  // spoil them.
  hs.cipher_->Encode(hs.request_->Bytes());
  return {std::move(hs), base::Error()};
}

base::Error GaClientHandshake::WriteFailed(base::Error err) const {
  base::log::Errorf("[%s] tlvencode write first packet to nexthop failed, err:%v", answer_.Session,
                    err);
  return err;
}

GaClientHandshake::Step GaClientHandshake::Feed(std::span<const uint8_t> bytes) {
  if (status_ != Status::kNeedMore) return {status_, 0, err_};
  if (!header_done_) {
    Step step = TakeHeader(bytes);
    if (step.status != Status::kNeedMore || !header_done_) return step;
    // A piece may end the header and start the body: with 10 bytes given to a new machine, the
    // header takes 6, the body gets the other 4, and the sum reported is 10. With nothing left
    // over, TakeBody takes 0 and asks for more.
    Step body = TakeBody(bytes.subspan(step.consumed));
    body.consumed += step.consumed;
    return body;
  }
  return TakeBody(bytes);
}

GaClientHandshake::Step GaClientHandshake::TakeHeader(std::span<const uint8_t> bytes) {
  const size_t n = std::min(bytes.size(), header_.size() - header_got_);
  std::copy_n(bytes.begin(), n, header_.begin() + header_got_);
  // Only the n new bytes are decoded; going over earlier ones again would garble them and put the
  // keystream out of step.
  cipher_->Decode(std::span(header_).subspan(header_got_, n));
  header_got_ += n;
  if (header_got_ < header_.size()) return {Status::kNeedMore, n, {}};

  header_done_ = true;
  const auto [h, err] = tlv::CheckTlvHeader(header_, tlv::TypeGAResp, tlv::TlvMaxPktLen);
  if (err) return Fail(n, err);
  body_length_ = h.length;
  // An empty body is judged at once: the parser has its word on it.
  if (body_length_ == 0) return Judge(n);
  body_.reset(tlv::tlvBufPool.Get().release());
  return {Status::kNeedMore, n, {}};
}

GaClientHandshake::Step GaClientHandshake::TakeBody(std::span<const uint8_t> bytes) {
  // Stops at the body's end, so plain bytes behind the answer are neither copied nor decoded. The
  // header check has already held body_length_ to TlvMaxPktLen.
  const size_t n = std::min(bytes.size(), size_t{body_length_} - body_got_);
  const std::span<uint8_t> room = std::span(*body_).subspan(body_got_, n);
  std::copy_n(bytes.begin(), n, room.begin());
  cipher_->Decode(room);
  body_got_ += n;
  if (body_got_ < body_length_) return {Status::kNeedMore, n, {}};
  return Judge(n);
}

GaClientHandshake::Step GaClientHandshake::Judge(size_t consumed) {
  std::span<const uint8_t> body;
  // body_ is null when the header announced length 0; the parser then gets an empty span.
  if (body_) body = std::span(*body_).first(body_length_);
  base::Error err;
  {
    auto [map, parseErr] = tlv::ParseTlvMessage(body);
    err = parseErr ? std::move(parseErr) : answer_.TakePacket(map);
  }
  // The map viewed the buffer; nothing refers to it any more.
  body_.reset();
  if (err) return Fail(consumed, std::move(err));
  // Must come before CheckReply, which would turn code 1 with error code 5 into a plain text error
  // that callers could not match against the sentinel.
  if (answer_.Code != tlv::TLVReplyOk && answer_.ErrCode == tlv::TLVReplyErrBlacklist) {
    return Fail(consumed, ctrl::ErrGaTlvReplyBlacklist);
  }
  if (base::Error refused = answer_.CheckReply()) return Fail(consumed, std::move(refused));
  status_ = Status::kAccepted;
  return {status_, consumed, {}};
}

GaClientHandshake::Step GaClientHandshake::Fail(size_t consumed, base::Error err) {
  body_.reset();
  status_ = Status::kFailed;
  err_ = std::move(err);
  return {status_, consumed, err_};
}

size_t GaClientHandshake::Wanted() const {
  if (status_ != Status::kNeedMore) return 0;
  if (!header_done_) return header_.size() - header_got_;
  return body_length_ - body_got_;
}

base::Error GaClientHandshake::EndOfStream() const {
  const bool atPartStart = header_done_ ? body_got_ == 0 : header_got_ == 0;
  return atPartStart ? base::ErrEOF : base::ErrUnexpectedEOF;
}

}  // namespace proxy
