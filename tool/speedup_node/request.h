// What a client asks of the node, checked against the shape the probe
// gives every request, before anything is looked up or dialed:
//
//   session id   36 characters of UUID text, 8-4-4-4-12 hexadecimal digits
//   next hops    "0;" and 1 to kMaxHops host:port hops joined by ";"
//   destination  host:port
//
// and nothing else in the body. The handshake only obfuscates, so a
// client without the key can still learn the keystream of any reply whose
// text it can guess; the smallest request of this shape is far longer
// than one reply, so such a client cannot forge one. Everything refused
// here is refused before the client has shown the key.
//
// Pure (base and tlv only): a library of its own (speedup_node_request),
// which the fuzz target links without the rest of the node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"

namespace speedup_node {

// A route never needs more hops than this; longer ones are refused so one
// request cannot make the nodes dial through each other over and over.
inline constexpr size_t kMaxHops = 8;

// The longest host name, as DNS allows.
inline constexpr size_t kMaxHostName = 253;

struct NodeRequest {
  std::string session;            // the UUID text as sent
  std::vector<std::string> hops;  // host:port each; hops[0] is the next to dial
  std::string dst;                // host:port
};

// Decodes a request body and checks its shape. The error says what is
// wrong; it is for the node's own log, never for the client.
base::Result<NodeRequest> ParseRequest(std::span<const uint8_t> body);

// 8-4-4-4-12 hexadecimal digits (either case) joined by "-".
bool IsUuidText(std::string_view text);

// A session id as the node compares it: in lower case, since the case of a
// UUID's hexadecimal digits makes no other id.
std::string SessionKey(std::string_view session);

// The hops of a next-hop value: "0;" and 1 to kMaxHops host:port hops.
base::Result<std::vector<std::string>> ParseNexthops(std::string_view value);

// A host:port the node could dial: a port from 1 to 65535 in decimal, and
// a host that is empty (this machine; refused later, when checked against
// the node's policy), an IP literal (an IPv6 zone being an interface's name
// or number), or a name of at most kMaxHostName letters, digits, dots,
// hyphens and underscores. Anything else (an
// embedded NUL, blanks, a zone on a name) is refused, so that what is later
// resolved and checked is exactly what the client wrote.
base::Error CheckHostPort(std::string_view text);

// A client-supplied text shortened for a log line.
std::string LogLabel(std::string_view text);

// LogLabel(text) as a format argument, written into the line without a
// string of its own when it needs no shortening.
struct Label {
  std::string_view text;
};
void AppendValue(std::string& out, const Label& label, const base::FormatSpec& style);

}  // namespace speedup_node
