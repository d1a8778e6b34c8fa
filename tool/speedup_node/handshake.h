// The node's side of the GA handshake: reading a client's request and
// writing the verdict, both through the client's RC4 wrapper, and making
// sense of the route the request carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/conn.h"
#include "base/error.h"

namespace speedup_node {

// A route never needs more hops than this; longer ones are refused so one
// request cannot make the nodes dial through each other over and over.
inline constexpr size_t kMaxHops = 8;

// The longest message text put into an answer. Error texts can quote what a
// client sent, and the answer must fit the client's read buffer.
inline constexpr size_t kMaxAnswerMessage = 1024;

// What a client asked for.
struct GARequest {
  std::string session;  // AddrSessionId
  std::string nexthop;  // AddrNexthop, e.g. "0;exit:10300;target:80"
  std::string dst;      // AddrDomain
};

// How reading a request ended.
enum class RequestStatus {
  kOk,
  // The client went away, stayed silent past its deadline or stopped in
  // the middle of a packet: there is nobody worth answering.
  kNoRequest,
  // A packet came but is not a usable request: answer with a decode error.
  kMalformed,
};

struct RequestResult {
  RequestStatus status = RequestStatus::kOk;
  GARequest request;  // filled for kOk
  base::Error err;    // why, for the other statuses
};

// Reads one request packet from `wrapped` (the client seen through its RC4
// wrapper) into a pooled buffer, never a byte beyond the packet. The body
// must hold each of the three elements once and nothing else, and the
// destination must not be empty; the texts are copied out.
RequestResult ReadRequest(base::Conn& wrapped);

// Writes one answer packet: code, error code and message (cut to
// kMaxAnswerMessage bytes).
base::Error WriteAnswer(base::Conn& wrapped, uint8_t code, uint32_t errCode,
                        std::string_view message);

// The hops of a next-hop value: "0;" followed by one to kMaxHops non-empty
// addresses joined by ";".
std::pair<std::vector<std::string>, base::Error> ParseNexthops(std::string_view value);

// A client-supplied text shortened for a log line.
std::string LogLabel(std::string_view text);

}  // namespace speedup_node
