/*
 * Assembles one packet in two stages that share a single copy loop: a fixed-size header, then a
 * body whose length that header gave. Feed drives both, copying and decoding into the current
 * part's buffer and calling HeaderDone or BodyDone once that part is full. Those two alone move
 * the state off kNeedMore, and no path leads back, so a finished reader takes nothing more.
 */
#include "tool/speedup_node/request_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/format.h"

namespace speedup_node {

size_t RequestReader::Wanted() const {
  if (state_ != State::kNeedMore) return 0;
  return in_body_ ? body_len_ - body_got_ : header_.size() - header_got_;
}

size_t RequestReader::Feed(std::span<const uint8_t> bytes) {
  size_t taken = 0;
  while (state_ == State::kNeedMore && taken < bytes.size()) {
    // Never zero here: HeaderDone finishes an empty body at once, so the loop always advances.
    const size_t n = std::min(Wanted(), bytes.size() - taken);
    uint8_t* to = in_body_ ? body_.get() + body_got_ : header_.data() + header_got_;
    std::memcpy(to, bytes.data() + taken, n);
    // Exactly the n bytes taken are decoded, in stream order; decoding more would put the shared
    // keystream ahead of the packet.
    cipher_.Decode(std::span<uint8_t>(to, n));
    taken += n;
    if (in_body_) {
      body_got_ += static_cast<uint32_t>(n);
      if (body_got_ == body_len_) BodyDone();
    } else {
      header_got_ += n;
      if (header_got_ == header_.size()) HeaderDone();
    }
  }
  return taken;
}

void RequestReader::HeaderDone() {
  const auto [h, err] = tlv::DecodeHeaderTypeLength(header_);
  if (err) {
    state_ = State::kMalformed;
    err_ = err;
    return;
  }
  if (h.type != tlv::AddrPackTagV2) {
    state_ = State::kMalformed;
    err_ = base::Errorf("ReadTlvPacket unknown tlvType:%v not expected %v", h.type,
                        tlv::AddrPackTagV2);
    return;
  }
  // Checked before the buffer is made: the client's length never sizes
  // more than the largest packet taken.
  if (h.length > tlv::TlvMaxPktLen) {
    state_ = State::kMalformed;
    err_ = base::Errorf("ReadTlvPacket len:%d exceed buffer size: %d", h.length, tlv::TlvMaxPktLen);
    return;
  }
  in_body_ = true;
  body_len_ = h.length;
  // Feed calls BodyDone only after copying body bytes, and none will come.
  if (body_len_ == 0) {
    BodyDone();
    return;
  }
  body_ = std::make_unique_for_overwrite<uint8_t[]>(body_len_);
}

void RequestReader::BodyDone() {
  auto [request, err] = ParseRequest(std::span<const uint8_t>(body_.get(), body_len_));
  body_.reset();  // the request holds copies of what it keeps
  if (err) {
    state_ = State::kMalformed;
    err_ = std::move(err);
    return;
  }
  state_ = State::kOk;
  request_ = std::move(request);
}

base::Error RequestReader::EndOfStream() const {
  const bool between = in_body_ ? body_got_ == 0 : header_got_ == 0;
  return between ? base::ErrEOF : base::ErrUnexpectedEOF;
}

}  // namespace speedup_node
