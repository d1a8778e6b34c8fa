#include "tool/speedup_node/handshake.h"

#include <span>
#include <utility>

#include "base/buffer.h"
#include "base/stop.h"
#include "tlv/ga_codec.h"
#include "tlv/tlv.h"
#include "tlv/tlv_packet.h"

namespace speedup_node {

bool EndsWithoutRequest(const base::Error& err) {
  return err.Is(base::ErrEOF) || err.Is(base::ErrUnexpectedEOF) ||
         err.Is(base::ErrDeadlineExceeded) || err.Is(base::ErrClosed) ||
         err.Is(base::ErrInterrupted);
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

}  // namespace speedup_node
