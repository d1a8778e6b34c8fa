// The node's side of the GA handshake's answer: which ends of a client's
// stream leave nobody to answer, and the answer's bytes under the client's
// RC4 keystream. Reading the request is RequestReader's (request_reader.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "secure_connection/cipher.h"

namespace speedup_node {

// The longest message text put into an answer. Error texts can quote what a
// client sent, and the answer must fit the client's read buffer.
inline constexpr size_t kMaxAnswerMessage = 1024;

// True for the ends of a client's stream that leave nobody worth answering:
// the end of the stream, a deadline, a stop. Any other read error counts as
// a malformed request.
bool EndsWithoutRequest(const base::Error& err);

// One answer packet, encoded with `cipher`'s outgoing keystream, for a
// caller that writes it without waiting: code, error code and message (cut
// to kMaxAnswerMessage bytes). A refusal made before the client has shown
// the key passes an empty message, which makes the answer exactly as long
// as a success.
base::Result<std::vector<uint8_t>> EncodeAnswer(secure_connection::Cipher& cipher, uint8_t code,
                                                uint32_t errCode, std::string_view message);

}  // namespace speedup_node
