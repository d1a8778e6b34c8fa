#include "tool/speedup_node/handshake.h"

#include "base/format.h"
#include "tlv/ga_codec.h"
#include "tlv/tlv.h"
#include "tlv/tlv_packet.h"
#include "tlv/tlv_pool.h"

namespace speedup_node {
namespace {

// Transport endings: nothing complete arrived, so there is no one to answer.
bool IsTransportEnd(const base::Error& err) {
  return err.Is(base::ErrEOF) || err.Is(base::ErrUnexpectedEOF) ||
         err.Is(base::ErrDeadlineExceeded) || err.Is(base::ErrClosed);
}

}  // namespace

RequestResult ReadRequest(base::Conn& wrapped) {
  RequestResult result;
  // The views below point into this buffer; everything kept is copied out
  // before it goes back.
  tlv::PooledReadBuffer buf;
  auto [body, err] = tlv::ReadTlvBody(wrapped, tlv::AddrPackTagV2, buf.Span());
  if (err) {
    result.status = IsTransportEnd(err) ? RequestStatus::kNoRequest : RequestStatus::kMalformed;
    result.err = err;
    return result;
  }
  tlv::GARequestView view;
  if (base::Error derr = tlv::DecodeGARequest(body, view)) {
    result.status = RequestStatus::kMalformed;
    result.err = derr;
  } else if (view.DstAddr.empty()) {
    result.status = RequestStatus::kMalformed;
    result.err = base::Errorf("request has an empty destination");
  } else {
    result.request.session = std::string(view.Session);
    result.request.nexthop = std::string(view.NexthopsVal);
    result.request.dst = std::string(view.DstAddr);
  }
  return result;
}

base::Error WriteAnswer(base::Conn& wrapped, uint8_t code, uint32_t errCode,
                        std::string_view message) {
  if (message.size() > kMaxAnswerMessage) message = message.substr(0, kMaxAnswerMessage);
  const tlv::GARespElements answer(code, errCode, message);
  return tlv::SendTlvPacket(wrapped, tlv::TypeGAResp, answer.Pairs()).err;
}

std::pair<std::vector<std::string>, base::Error> ParseNexthops(std::string_view value) {
  std::vector<std::string> hops;
  constexpr std::string_view kPrefix = "0;";
  if (!value.starts_with(kPrefix)) {
    return {{}, base::Errorf("next hops %q do not begin with \"0;\"", LogLabel(value))};
  }
  std::string_view rest = value.substr(kPrefix.size());
  while (true) {
    const size_t end = rest.find(';');
    const std::string_view hop = rest.substr(0, end);
    if (hop.empty()) {
      return {{}, base::Errorf("next hops %q hold an empty hop", LogLabel(value))};
    }
    if (hops.size() == kMaxHops) {
      return {{}, base::Errorf("next hops %q hold more than %d hops", LogLabel(value), kMaxHops)};
    }
    hops.emplace_back(hop);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {std::move(hops), base::Error()};
}

std::string LogLabel(std::string_view text) {
  constexpr size_t kMax = 96;
  if (text.size() <= kMax) return std::string(text);
  return base::Sprintf("%s...(%d bytes)", text.substr(0, kMax), text.size());
}

}  // namespace speedup_node
