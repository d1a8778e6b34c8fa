// libFuzzer target: arbitrary answers from an entry node, fed to the
// dialer's handshake machine in pieces of a size the input picks.
//
// The first input byte picks the piece size; the rest is the node's plain
// byte stream, encrypted here as the node would. The oracle is the
// blocking packet reader of tlv (GAResp::Read over the plain bytes), which
// the machine must match:
//   - the same error text, the verdict on the decoded answer included;
//   - on a verdict, exactly the bytes the reader took are consumed;
//   - where the reader met the end of the stream, the machine still wants
//     bytes and names the same end ("EOF" or "unexpected EOF").
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "L1_proxy/pkg/ctrl/connect_server.h"
#include "L1_proxy/pkg/proxy/ga_client.h"
#include "base/testing/script_conn.h"
#include "fuzz/fuzz_support.h"
#include "tlv/tlv_ga.h"

namespace {

using fuzz::Require;
using Status = proxy::GaClientHandshake::Status;

constexpr std::string_view kSession = "fuzz-session";

struct Expected {
  std::string err;
  bool ended = false;  // the stream ran out inside the answer
  size_t taken = 0;
};

Expected ReadBlocking(std::span<const uint8_t> plain) {
  base::testutil::ScriptConn conn(plain);
  tlv::GAResp resp;
  resp.Session = std::string(kSession);
  base::Error err = resp.Read(conn);
  Expected out;
  out.taken = plain.size() - conn.Unread().size();
  if (err) {
    out.ended = err.Is(base::ErrEOF) || err.Is(base::ErrUnexpectedEOF);
  } else if (resp.Code != tlv::TLVReplyOk && resp.ErrCode == tlv::TLVReplyErrBlacklist) {
    err = ctrl::ErrGaTlvReplyBlacklist;
  } else {
    err = resp.CheckReply();
  }
  out.err = err.Message();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 32;
  const std::span<const uint8_t> plain(data + 1, size - 1);
  const Expected want = ReadBlocking(plain);

  std::vector<uint8_t> wire(plain.begin(), plain.end());
  fuzz::MustCipher()->Encode(wire);
  auto [hs, err] =
      proxy::GaClientHandshake::Start(fuzz::kKey, {std::string(kSession), "b:1", "c:1"});
  Require(!err);
  size_t consumed = 0;
  proxy::GaClientHandshake::Step step;
  for (size_t from = 0; from < wire.size() && step.status == Status::kNeedMore; from += piece) {
    const std::span<const uint8_t> part =
        std::span<const uint8_t>(wire).subspan(from, std::min(piece, wire.size() - from));
    step = hs.Feed(part);
    Require(step.consumed <= part.size());
    Require(step.status != Status::kNeedMore || step.consumed == part.size());
    consumed += step.consumed;
  }
  if (want.ended) {
    Require(step.status == Status::kNeedMore && hs.Wanted() > 0);
    Require(hs.EndOfStream().Message() == want.err);
    return 0;
  }
  Require(step.status == (want.err.empty() ? Status::kAccepted : Status::kFailed));
  Require(step.err.Message() == want.err);
  Require(consumed == want.taken);
  return 0;
}
