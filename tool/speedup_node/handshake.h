// The node's side of the GA handshake on the wire: reading a client's
// request and writing the verdict, both through the client's RC4 wrapper.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/error.h"
#include "base/result.h"
#include "secure_connection/cipher.h"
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

// True for the ends of a client's stream that leave nobody worth answering
// (kNoRequest): the end of the stream, a deadline, a stop; any other read
// error counts as a malformed request.
bool EndsWithoutRequest(const base::Error& err);

// Reads one request packet from `client`, waiting as its reads do, and
// decodes it with `cipher`'s incoming keystream (RequestReader): never a
// byte beyond the packet, and its shape checked with ParseRequest.
RequestResult ReadRequest(base::Conn& client, secure_connection::Cipher& cipher);

// The answer WriteAnswer writes, encoded with `cipher`'s outgoing
// keystream, for a caller that writes it without waiting.
base::Result<std::vector<uint8_t>> EncodeAnswer(secure_connection::Cipher& cipher, uint8_t code,
                                                uint32_t errCode, std::string_view message);

// Writes one answer packet: code, error code and message (cut to
// kMaxAnswerMessage bytes). A refusal made before the client has shown the
// key passes an empty message, which makes the answer exactly as long as a
// success.
base::Error WriteAnswer(base::Conn& wrapped, uint8_t code, uint32_t errCode,
                        std::string_view message);

}  // namespace speedup_node
