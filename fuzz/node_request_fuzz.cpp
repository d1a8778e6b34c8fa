// libFuzzer target: arbitrary request bodies through the node's check of a
// request's shape (tool/speedup_node/request.cpp), and arbitrary texts
// through its host:port and next-hop checks.
//
// Besides "no crash, no sanitizer report" it checks properties the node's
// safety rests on:
//   - a request that passes is at least kSmallestRequest bytes on the wire,
//     more than twice an answer, so a client that learnt keystream from
//     answers cannot forge one;
//   - what passes holds a UUID session id, 1 to 8 hops and a destination
//     that each pass CheckHostPort, with no NUL and no ";" in any of them;
//   - encoding what passed gives a body that passes again with the same
//     texts;
//   - a text that passes CheckHostPort is taken by ParseNexthops after "0;"
//     as exactly one hop;
//   - the input taken as an encrypted client stream gives the request
//     reader (request_reader.h) the same outcome whether it comes at once
//     or in pieces, and the reader takes no byte beyond the packet.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffer.h"
#include "fuzz/fuzz_support.h"
#include "secure_connection/cipher.h"
#include "tlv/ga_codec.h"
#include "tlv/tlv.h"
#include "tlv/tlv_packet.h"
#include "tool/speedup_node/request.h"
#include "tool/speedup_node/request_reader.h"

namespace {

// Header, a 36-character session id, "0;a:1" and "a:1", with their element
// headers.
constexpr size_t kSmallestRequest = 6 + 6 + 36 + 6 + 5 + 6 + 3;
constexpr size_t kAnswerSize = 29;

using fuzz::Require;

bool Clean(std::string_view text) {
  return text.find('\0') == std::string_view::npos && text.find(';') == std::string_view::npos;
}

void CheckAccepted(const speedup_node::NodeRequest& request, size_t body_size) {
  Require(body_size + tlv::TLVTLLength >= kSmallestRequest);
  Require(kSmallestRequest > 2 * kAnswerSize);
  Require(speedup_node::IsUuidText(request.session));
  Require(!request.hops.empty() && request.hops.size() <= speedup_node::kMaxHops);
  for (const std::string& hop : request.hops) {
    Require(!speedup_node::CheckHostPort(hop) && Clean(hop));
  }
  Require(!speedup_node::CheckHostPort(request.dst) && Clean(request.dst));

  std::string nexthops = "0";
  for (const std::string& hop : request.hops) nexthops += ";" + hop;
  base::Buffer again;
  Require(!tlv::EncodeTlvPacket(again, tlv::AddrPackTagV2,
                                tlv::EncodeGARequest(request.session, nexthops, request.dst)));
  auto [reparsed, err] = speedup_node::ParseRequest(again.Bytes().subspan(tlv::TLVTLLength));
  Require(!err);
  Require(reparsed.session == request.session && reparsed.hops == request.hops &&
          reparsed.dst == request.dst);
}

struct ReadOutcome {
  speedup_node::RequestReader::State state;
  size_t taken = 0;
  speedup_node::NodeRequest request;
};

// The stream fed in pieces of `piece` bytes (0: all at once).
ReadOutcome ReadStream(std::span<const uint8_t> stream, size_t piece) {
  auto cipher = secure_connection::NewCipher("fuzz-key").value;
  speedup_node::RequestReader reader(*cipher);
  ReadOutcome out;
  size_t at = 0;
  while (reader.state() == speedup_node::RequestReader::State::kNeedMore && at < stream.size()) {
    const size_t n = piece == 0 ? stream.size() - at : std::min(piece, stream.size() - at);
    const size_t took = reader.Feed(stream.subspan(at, n));
    Require(took <= n);
    out.taken += took;
    at += n;
    if (took < n) break;
  }
  out.state = reader.state();
  if (out.state == speedup_node::RequestReader::State::kOk) out.request = reader.TakeRequest();
  return out;
}

void CheckReader(std::span<const uint8_t> plain) {
  std::vector<uint8_t> stream(plain.begin(), plain.end());
  secure_connection::NewCipher("fuzz-key").value->Encode(stream);
  const ReadOutcome whole = ReadStream(stream, 0);
  const ReadOutcome pieces = ReadStream(stream, plain.empty() ? 1 : plain[0] % 7 + 1);
  Require(whole.state == pieces.state && whole.taken == pieces.taken);
  Require(whole.request.session == pieces.request.session &&
          whole.request.hops == pieces.request.hops && whole.request.dst == pieces.request.dst);
  if (whole.state == speedup_node::RequestReader::State::kOk) {
    Require(whole.taken == tlv::TLVTLLength + (uint64_t{plain[2]} << 24 | uint64_t{plain[3]} << 16 |
                                               uint64_t{plain[4]} << 8 | plain[5]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckReader(std::span<const uint8_t>(data, size));

  const std::span<const uint8_t> body(data, size);
  auto [request, err] = speedup_node::ParseRequest(body);
  if (!err) CheckAccepted(request, size);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!speedup_node::CheckHostPort(text)) {
    Require(Clean(text));
    auto [hops, herr] = speedup_node::ParseNexthops("0;" + std::string(text));
    Require(!herr && hops.size() == 1 && hops[0] == text);
  }
  (void)speedup_node::IsUuidText(text);
  return 0;
}
