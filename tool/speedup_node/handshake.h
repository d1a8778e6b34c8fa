// The node's side of the GA handshake on the wire: reading a client's
// request and writing the verdict, both through the client's RC4 wrapper.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/conn.h"
#include "base/error.h"
#include "tool/speedup_node/request.h"

namespace speedup_node {

// The longest message text put into an answer. Error texts can quote what a
// client sent, and the answer must fit the client's read buffer.
inline constexpr size_t kMaxAnswerMessage = 1024;

// How reading a request ended.
enum class RequestStatus {
  kOk,
  // The client went away, stayed silent past its deadline or stopped in
  // the middle of a packet: there is nobody worth answering.
  kNoRequest,
  // A packet came but is not a request of the expected shape (request.h):
  // answered with the decode error code and no text.
  kMalformed,
};

// Not a Result: the status decides how the client is answered; the error
// only says why, for the log.
struct RequestResult {
  RequestStatus status = RequestStatus::kOk;
  NodeRequest request;  // filled for kOk
  base::Error err;      // why, for the other statuses; for the log only
};

// Reads one request packet from `wrapped` (the client seen through its RC4
// wrapper) into a pooled buffer, never a byte beyond the packet, and checks
// its shape with ParseRequest.
RequestResult ReadRequest(base::Conn& wrapped);

// Writes one answer packet: code, error code and message (cut to
// kMaxAnswerMessage bytes). A refusal made before the client has shown the
// key passes an empty message, which makes the answer exactly as long as a
// success.
base::Error WriteAnswer(base::Conn& wrapped, uint8_t code, uint32_t errCode,
                        std::string_view message);

}  // namespace speedup_node
