#include "tool/speedup_node/handshake.h"

#include "base/stop.h"
#include "tlv/ga_codec.h"
#include "tlv/tlv.h"
#include "tlv/tlv_packet.h"
#include "tlv/tlv_pool.h"

namespace speedup_node {
namespace {

// Transport endings: nothing complete arrived, so there is no one to answer.
bool IsTransportEnd(const base::Error& err) {
  return err.Is(base::ErrEOF) || err.Is(base::ErrUnexpectedEOF) ||
         err.Is(base::ErrDeadlineExceeded) || err.Is(base::ErrClosed) ||
         err.Is(base::ErrInterrupted);
}

}  // namespace

RequestResult ReadRequest(base::Conn& wrapped) {
  RequestResult result;
  // ParseRequest copies out what it keeps before the buffer goes back.
  tlv::PooledReadBuffer buf;
  auto [body, err] = tlv::ReadTlvBody(wrapped, tlv::AddrPackTagV2, buf.Span());
  if (err) {
    result.status = IsTransportEnd(err) ? RequestStatus::kNoRequest : RequestStatus::kMalformed;
    result.err = err;
    return result;
  }
  auto [request, perr] = ParseRequest(body);
  if (perr) {
    result.status = RequestStatus::kMalformed;
    result.err = perr;
    return result;
  }
  result.request = std::move(request);
  return result;
}

base::Error WriteAnswer(base::Conn& wrapped, uint8_t code, uint32_t errCode,
                        std::string_view message) {
  if (message.size() > kMaxAnswerMessage) message = message.substr(0, kMaxAnswerMessage);
  const tlv::GARespElements answer(code, errCode, message);
  return tlv::SendTlvPacket(wrapped, tlv::TypeGAResp, answer.Pairs()).err;
}

}  // namespace speedup_node
