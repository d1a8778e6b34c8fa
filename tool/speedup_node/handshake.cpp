#include "tool/speedup_node/handshake.h"

#include <algorithm>
#include <array>

#include "base/buffer.h"
#include "base/stop.h"
#include "tlv/ga_codec.h"
#include "tlv/tlv.h"
#include "tlv/tlv_packet.h"
#include "tool/speedup_node/request_reader.h"

namespace speedup_node {
bool EndsWithoutRequest(const base::Error& err) {
  return err.Is(base::ErrEOF) || err.Is(base::ErrUnexpectedEOF) ||
         err.Is(base::ErrDeadlineExceeded) || err.Is(base::ErrClosed) ||
         err.Is(base::ErrInterrupted);
}

RequestResult ReadRequest(base::Conn& client, secure_connection::Cipher& cipher) {
  RequestResult result;
  RequestReader reader(cipher);
  // A request is a few hundred bytes: one read for the header and one for
  // the body, as long as the client sends them whole.
  std::array<uint8_t, 4096> chunk;
  while (reader.state() == RequestReader::State::kNeedMore) {
    const std::span<uint8_t> want = std::span(chunk).first(std::min(reader.Wanted(), chunk.size()));
    const base::IoResult r = base::ReadFull(client, want);
    reader.Feed(want.first(r.n));
    if (r.err) {
      const bool ended = r.err.Is(base::ErrEOF) || r.err.Is(base::ErrUnexpectedEOF);
      result.err = ended ? reader.EndOfStream() : r.err;
      result.status =
          EndsWithoutRequest(result.err) ? RequestStatus::kNoRequest : RequestStatus::kMalformed;
      return result;
    }
  }
  if (reader.state() == RequestReader::State::kMalformed) {
    result.status = RequestStatus::kMalformed;
    result.err = reader.err();
    return result;
  }
  result.request = reader.TakeRequest();
  return result;
}

base::Result<std::vector<uint8_t>> EncodeAnswer(secure_connection::Cipher& cipher, uint8_t code,
                                                uint32_t errCode, std::string_view message) {
  if (message.size() > kMaxAnswerMessage) message = message.substr(0, kMaxAnswerMessage);
  const tlv::GARespElements answer(code, errCode, message);
  // The serving loops answer one client after another: a buffer of each
  // loop's own, not one taken from the process-wide pool under its lock.
  thread_local base::Buffer packet;
  packet.Reset();
  if (base::Error err = tlv::EncodeTlvPacket(packet, tlv::TypeGAResp, answer.Pairs())) {
    return {{}, err};
  }
  const std::span<const uint8_t> bytes = packet.Bytes();
  std::vector<uint8_t> out(bytes.begin(), bytes.end());
  cipher.Encode(out);
  return {std::move(out), base::Error()};
}

base::Error WriteAnswer(base::Conn& wrapped, uint8_t code, uint32_t errCode,
                        std::string_view message) {
  if (message.size() > kMaxAnswerMessage) message = message.substr(0, kMaxAnswerMessage);
  const tlv::GARespElements answer(code, errCode, message);
  return tlv::SendTlvPacket(wrapped, tlv::TypeGAResp, answer.Pairs()).err;
}

}  // namespace speedup_node
