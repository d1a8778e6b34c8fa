#include "tool/speedup_node/handshake.h"

#include <array>
#include <span>

#include "base/format.h"
#include "tlv/tlv.h"
#include "tlv/tlv_packet.h"
#include "tlv/tlv_pool.h"

namespace speedup_node {
namespace {

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string Text(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Transport endings: nothing complete arrived, so there is no one to answer.
bool IsTransportEnd(const base::Error& err) {
  return err.Is(base::ErrEOF) || err.Is(base::ErrUnexpectedEOF) ||
         err.Is(base::ErrDeadlineExceeded) || err.Is(base::ErrClosed);
}

}  // namespace

RequestResult ReadRequest(base::Conn& wrapped) {
  RequestResult result;
  std::unique_ptr<tlv::TlvReadBuffer> buf = tlv::tlvBufPool.Get();
  auto [map, err] = tlv::ReadTlvPacket(wrapped, tlv::AddrPackTagV2, *buf);
  if (err) {
    result.status = IsTransportEnd(err) ? RequestStatus::kNoRequest : RequestStatus::kMalformed;
    result.err = err;
  } else {
    const auto* session = map.Find(tlv::AddrSessionId);
    const auto* nexthop = map.Find(tlv::AddrNexthop);
    const auto* dst = map.Find(tlv::AddrDomain);
    if (session == nullptr || nexthop == nullptr || dst == nullptr) {
      result.status = RequestStatus::kMalformed;
      result.err = base::Errorf("request lacks %s", session == nullptr   ? "the session id"
                                                    : nexthop == nullptr ? "the next hops"
                                                                         : "the destination");
    } else if (dst->empty()) {
      result.status = RequestStatus::kMalformed;
      result.err = base::Errorf("request has an empty destination");
    } else {
      result.request.session = Text(*session);
      result.request.nexthop = Text(*nexthop);
      result.request.dst = Text(*dst);
    }
  }
  // The views above point into the buffer; everything kept is a copy now.
  tlv::tlvBufPool.Put(std::move(buf));
  return result;
}

base::Error WriteAnswer(base::Conn& wrapped, uint8_t code, uint32_t errCode,
                        std::string_view message) {
  if (message.size() > kMaxAnswerMessage) message = message.substr(0, kMaxAnswerMessage);
  const std::array<uint8_t, 1> code_bytes{code};
  const std::array<uint8_t, 4> err_bytes{
      static_cast<uint8_t>(errCode >> 24), static_cast<uint8_t>(errCode >> 16),
      static_cast<uint8_t>(errCode >> 8), static_cast<uint8_t>(errCode)};
  const std::array<tlv::KvPair, 3> pairs{{
      {tlv::TypeGARespCode, 1, code_bytes},
      {tlv::TypeGARespErrCode, 4, err_bytes},
      {tlv::TypeGARespErrMsg, static_cast<int64_t>(message.size()), Bytes(message)},
  }};
  return tlv::SendTlvPacket(wrapped, tlv::TypeGAResp, pairs).err;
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
