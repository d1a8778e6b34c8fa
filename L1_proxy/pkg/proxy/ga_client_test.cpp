/*
 * Checks the handshake machine against answers built as a node would send them, both fed directly
 * and through the blocking dialer. AnswerCases lists plain answers with the verdict and byte count
 * expected of them; OnTheWire transforms an answer and adds plain bytes behind it, and Deliveries
 * chooses where to cut the stream. The same table drives both routes, so a new row tests the two
 * together. Tests that use DialPathNode set the process-wide handshake key first and clear it at
 * the end.
 */
#include "L1_proxy/pkg/proxy/ga_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "L1_proxy/pkg/ctrl/connect_server.h"
#include "L1_proxy/pkg/proxy/handshake_key.h"
#include "L1_proxy/pkg/proxy/proxy_path.h"
#include "L1_proxy/pkg/proxy/testing/ga_node.h"
#include "base/testing/bytes.h"
#include "base/testing/log_capture.h"
#include "base/testing/script_conn.h"
#include "tlv/testing/tlv_bytes.h"

namespace proxy {
namespace {

using base::testutil::Bytes;
using base::testutil::Concat;
using base::testutil::LogCapture;
using Status = GaClientHandshake::Status;
using testutil::GaResponse;
using tlv::testutil::TextBytes;
using tlv::testutil::TlvHeader;
using tlv::testutil::TlvPacket;
using tlv::testutil::U32Bytes;

constexpr std::string_view kKey = "k3y-shared-with-nodes!";
const std::string kSession = "6f1c2a9e-0b7d-4c55-9a0e-3d2f1b8c7e64";
constexpr std::string_view kNexthops = "192.0.2.7:8443;198.51.100.9:80";
constexpr std::string_view kDst = "198.51.100.9:80";
// What a target sends right behind the answer: plain, never the machine's.
const std::vector<uint8_t> kAfter = Bytes("HTTP/1.0 200 OK\r\n");

// Each call gives a machine with ciphers of its own at the start of the keystream, so one is
// needed per stream fed.
GaClientHandshake MustStart() {
  auto [hs, err] = GaClientHandshake::Start(kKey, {kSession, kNexthops, kDst});
  EXPECT_FALSE(err) << err.Message();
  return std::move(hs);
}

// The answer as the node puts it on the wire, with plain bytes after it.
std::vector<uint8_t> OnTheWire(std::vector<uint8_t> answer, const std::vector<uint8_t>& after) {
  auto [cipher, err] = secure_connection::NewCipher(kKey);
  EXPECT_FALSE(err);
  // The answer is transformed before the trailing bytes are appended, so those stay plain.
  cipher->Encode(answer);
  answer.insert(answer.end(), after.begin(), after.end());
  return answer;
}

// What a whole delivery came to: the last step's status and error, with consumed added up over the
// pieces.
struct Outcome {
  Status status = Status::kNeedMore;
  base::Error err;
  size_t consumed = 0;
};

// Feeds `stream` cut at `cuts` (offsets, ascending) until a verdict.
Outcome FeedInPieces(GaClientHandshake& hs, std::span<const uint8_t> stream,
                     const std::vector<size_t>& cuts) {
  Outcome out;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  // The stream's end closes the last piece, so an empty list of cuts means one single piece.
  ends.push_back(stream.size());
  for (size_t end : ends) {
    const std::span<const uint8_t> piece = stream.subspan(from, end - from);
    const GaClientHandshake::Step step = hs.Feed(piece);
    out.consumed += step.consumed;
    out.status = step.status;
    out.err = step.err;
    if (step.status != Status::kNeedMore) {
      // A verdict may fall inside a piece, leaving its tail untaken; without a verdict the whole
      // piece must have been taken, as checked below.
      EXPECT_LE(step.consumed, piece.size());
      return out;
    }
    EXPECT_EQ(step.consumed, piece.size()) << "a piece was left before the answer was whole";
    from = end;
  }
  return out;
}

TEST(GaClientHandshake, RequestIsTheGaPacketUnderTheKey) {
  GaClientHandshake hs = MustStart();
  std::vector<uint8_t> wire(hs.Request().begin(), hs.Request().end());
  const std::vector<uint8_t> plain =
      TlvPacket(tlv::AddrPackTagV2, {{tlv::AddrSessionId, TextBytes(kSession)},
                                     {tlv::AddrNexthop, TextBytes("0;" + std::string(kNexthops))},
                                     {tlv::AddrDomain, TextBytes(kDst)}});
  // Without this, a cipher that changed nothing would pass the comparison after Decode too.
  EXPECT_NE(wire, plain);
  auto [node, err] = secure_connection::NewCipher(kKey);
  ASSERT_FALSE(err);
  node->Decode(wire);
  EXPECT_EQ(wire, plain);
  EXPECT_EQ(hs.status(), Status::kNeedMore);
  // Nothing has been fed yet, so the machine asks for the 6 header bytes and no more.
  EXPECT_EQ(hs.Wanted(), 6u);
}

// Every answer a node may give, well-formed or not, with how much of it
// the machine takes and its verdict.
struct AnswerCase {
  const char* name;
  std::vector<uint8_t> answer;  // plain
  // Equals the answer's size when the body is read to its end, but 6 when the header alone
  // decides.
  size_t taken;                 // bytes that belong to the answer as judged
  const char* err;              // "" for accepted
  const base::Error* sentinel = nullptr;
};

std::vector<AnswerCase> AnswerCases() {
  // Fills the body to exactly TlvMaxPktLen: three element headers of 6 bytes, 1 byte of result
  // code and 4 of error code leave 8192 - 18 - 1 - 4 = 8169 bytes for the message.
  const std::vector<uint8_t> largest_msg(tlv::TlvMaxPktLen - 3 * 6 - 1 - 4, 'm');
  const std::vector<uint8_t> largest =
      TlvPacket(tlv::TypeGAResp, {{tlv::TypeGARespCode, {0}},
                                  {tlv::TypeGARespErrCode, U32Bytes(0)},
                                  {tlv::TypeGARespErrMsg, largest_msg}});
  // The counts add up from 6 bytes of header for the packet and for each element. "ok" is 6 + (6 +
  // 1) + (6 + 4) + 6 = 29, its message being empty; without error code and message it is 13, and a
  // one-letter message makes 30.
  return {
      {"ok", tlv::testutil::kOkResponse, 29, ""},
      {"ok despite error code 5", GaResponse(0, 5, ""), 29, ""},
      {"ok without an error code", GaResponse(0, std::nullopt, std::nullopt), 13, ""},
      {"other tags ignored",
       TlvPacket(tlv::TypeGAResp, {{tlv::TypeGARespCode, {0}}, {200, TextBytes("zz")}}), 21, ""},
      {"largest body", largest, 6 + tlv::TlvMaxPktLen, ""},
      {"blacklist", GaResponse(1, 5, "x"), 30, "blacklist", &ctrl::ErrGaTlvReplyBlacklist},
      {"refused with text", GaResponse(1, 7, "M"), 30, "M-code:1-7"},
      {"refused without text", GaResponse(1, 3, std::nullopt), 23, "-code:1-3"},
      {"request type", TlvPacket(tlv::AddrPackTagV2, {{tlv::AddrDomain, TextBytes("a:1")}}), 6,
       "ReadTlvPacket unknown tlvType:25 not expected 128"},
      {"body too long", Concat({TlvHeader(tlv::TypeGAResp, tlv::TlvMaxPktLen + 1), {0, 0x81}}), 6,
       "ReadTlvPacket len:8193 exceed buffer size: 8192"},
      {"empty body", TlvHeader(tlv::TypeGAResp, 0), 6, "buf is null or empty"},
      {"short body", Concat({TlvHeader(tlv::TypeGAResp, 3), {0, 0x81, 0}}), 9,
       "buf tlv too short, bufLen:3"},
      {"element overruns the body",
       Concat({TlvHeader(tlv::TypeGAResp, 7), TlvHeader(tlv::TypeGARespCode, 2), {0}}), 13,
       "invalid tlv format, pos:0, tag:129, length:2, remaining:1"},
      {"stray bytes after an element",
       Concat({TlvHeader(tlv::TypeGAResp, 9), TlvHeader(tlv::TypeGARespCode, 1), {0, 7, 7}}), 15,
       "invalid tlv format, pos:7, bufLen:9"},
      {"result code of 0 bytes", TlvPacket(tlv::TypeGAResp, {{tlv::TypeGARespCode, {}}}), 12,
       "tlv_response_code_invalid_len", &tlv::TlvErrorRespCodeInvalid},
      {"error code of 2 bytes",
       TlvPacket(tlv::TypeGAResp, {{tlv::TypeGARespCode, {1}}, {tlv::TypeGARespErrCode, {0, 5}}}),
       21, "tlv_response_errcode_invalid_len", &tlv::TlvErrorRespErrCodeInvalid},
      {"no result code", TlvPacket(tlv::TypeGAResp, {{tlv::TypeGARespErrMsg, TextBytes("x")}}), 13,
       "[6f1c2a9e-0b7d-4c55-9a0e-3d2f1b8c7e64] no TypeGARespCode tlv pair"},
  };
}

// Deliveries of one stream: whole and coalesced with what follows, a byte
// at a time, and cut once at each offset (sampled in long answers).
std::vector<std::vector<size_t>> Deliveries(size_t size) {
  // Starts with one delivery that has no cuts, not with an empty list of deliveries.
  std::vector<std::vector<size_t>> out = {{}};
  std::vector<size_t> bytewise;
  // Cuts at 1 to size - 1 make every piece one byte long.
  for (size_t i = 1; i < size; ++i) bytewise.push_back(i);
  out.push_back(bytewise);
  // The short answers are cut at every offset. The largest gives a stream of 6 + 8192 + 17 = 8215
  // bytes, which a stride of 997 cuts at nine offsets from 0 to 7976.
  const size_t stride = size > 100 ? 997 : 1;
  // Cuts at 0 and, with stride 1, at size make an empty first or last piece, so Feed must also
  // cope with no bytes.
  for (size_t cut = 0; cut <= size; cut += stride) out.push_back({cut});
  // Holds back the answer's last byte, which then arrives together with the plain bytes. The long
  // stride would miss this spot: for 8215 bytes it is offset 8197.
  out.push_back({size - kAfter.size() - 1});
  return out;
}

TEST(GaClientHandshake, VerdictsWhateverTheDelivery) {
  LogCapture quiet;
  for (const AnswerCase& c : AnswerCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.taken, c.answer.size());
    const std::vector<uint8_t> wire = OnTheWire(c.answer, kAfter);
    for (const std::vector<size_t>& cuts : Deliveries(wire.size())) {
      // Long cut lists are printed as empty to keep failure messages readable; an empty list in a
      // trace can therefore be the bytewise delivery as well as the uncut one.
      SCOPED_TRACE(testing::PrintToString(cuts.size() > 3 ? std::vector<size_t>{} : cuts));
      GaClientHandshake hs = MustStart();
      const Outcome got = FeedInPieces(hs, wire, cuts);
      ASSERT_NE(got.status, Status::kNeedMore);
      // An empty err text has a zero first character, which stands for an accepted answer.
      EXPECT_EQ(got.status, *c.err ? Status::kFailed : Status::kAccepted);
      EXPECT_EQ(got.err.Message(), c.err);
      if (c.sentinel) {
        // The text alone would not show that callers can recognise the error by identity.
        EXPECT_TRUE(got.err.Is(*c.sentinel));
      }
      EXPECT_EQ(got.consumed, c.taken);
      EXPECT_EQ(hs.Wanted(), 0u);
      // A verdict stands: later bytes are not the machine's.
      const GaClientHandshake::Step again = hs.Feed(kAfter);
      EXPECT_EQ(again.status, got.status);
      EXPECT_EQ(again.consumed, 0u);
      EXPECT_EQ(again.err.Message(), c.err);
    }
  }
}

// The blocking dialer drives the same machine: same verdicts, one write of
// the request, and what follows the answer left in the connection however
// the reads fall.
TEST(GaClientHandshake, BlockingDialerReachesTheSameVerdicts) {
  SetHandshakeKey(std::string(kKey));
  LogCapture quiet;
  const base::Context ctx = ctrl::WithSessionId(base::Context::Background(), kSession);
  // Serves only for its request bytes: with the same key, session, hops and target, the dialer's
  // request must come out identical on every connection.
  const GaClientHandshake reference = MustStart();
  const std::vector<uint8_t> request(reference.Request().begin(), reference.Request().end());
  for (const AnswerCase& c : AnswerCases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> wire = OnTheWire(c.answer, kAfter);
    // Limits of 1 and 5 both split the 6-byte header over several reads.
    for (size_t max_read : {size_t{1}, size_t{5}, size_t{0}}) {
      base::testutil::ScriptConn conn(wire);
      conn.SetMaxRead(max_read);
      const base::Error err = DialPathNode{}.Connect(ctx, conn, "tcp", kNexthops, kDst);
      EXPECT_EQ(err.Message(), c.err);
      if (c.sentinel) {
        EXPECT_TRUE(err.Is(*c.sentinel));
      }
      // The dialer must leave everything past the verdict in the connection. For "ok" that is 46 -
      // 29 = 17 plain bytes; for "body too long" it is 25 - 6 = 19, since its two body bytes stay
      // as well.
      EXPECT_EQ(conn.Unread().size(), wire.size() - c.taken);
      // Asserted rather than expected, because the next line indexes the first write.
      ASSERT_EQ(conn.WriteCalls().size(), 1u);
      EXPECT_EQ(Bytes(conn.WriteCalls()[0]), request);
    }
  }
  SetHandshakeKey("");
}

// Where the stream ends decides between "EOF" and "unexpected EOF", for
// the machine and for the blocking dialer alike.
TEST(GaClientHandshake, StreamEndingBeforeTheVerdict) {
  SetHandshakeKey(std::string(kKey));
  const std::vector<uint8_t> wire = OnTheWire(GaResponse(1, 7, "M"), {});
  const base::Context ctx = ctrl::WithSessionId(base::Context::Background(), kSession);
  // Stops one short of the full 30 bytes, as the complete answer would bring a verdict.
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    // Offsets 0 and 6 are where the header and the body begin, so nothing of the awaited part has
    // come; any other cut falls inside a part.
    const std::string want = (cut == 0 || cut == 6) ? "EOF" : "unexpected EOF";
    const std::span<const uint8_t> prefix = std::span(wire).first(cut);
    GaClientHandshake hs = MustStart();
    const GaClientHandshake::Step step = hs.Feed(prefix);
    ASSERT_EQ(step.status, Status::kNeedMore);
    // Until the header is whole the body's length is unknown, so a cut at 4 leaves 2 wanted; after
    // it the body's rest counts, and a cut at 10 leaves 30 - 10 = 20.
    EXPECT_EQ(hs.Wanted(), cut < 6 ? 6 - cut : wire.size() - cut);
    EXPECT_EQ(hs.EndOfStream().Message(), want);

    base::testutil::ScriptConn conn(prefix);
    EXPECT_EQ(DialPathNode{}.Connect(ctx, conn, "tcp", kNexthops, kDst).Message(), want);
  }
  SetHandshakeKey("");
}

// The lines an operator sees are the reader's and the dialer's as ever,
// labelled with the session.
TEST(GaClientHandshake, LogLines) {
  const std::string s = "[" + kSession + "]";
  // A refusal or an unparsable body gives no line, as the caller learns of it from the error. A
  // missing error code is logged although the answer is accepted.
  const struct {
    const char* name;
    std::vector<uint8_t> answer;
    std::vector<std::string> lines;
  } cases[] = {
      {"ok", tlv::testutil::kOkResponse, {}},
      {"refused", GaResponse(1, 7, "M"), {}},
      {"no error code",
       GaResponse(0, std::nullopt, std::nullopt),
       {LogCapture::Error(s + " no TypeGARespErrCode tlv pair, ok:false")}},
      {"result code of 0 bytes",
       TlvPacket(tlv::TypeGAResp, {{tlv::TypeGARespCode, {}}}),
       {LogCapture::Alarm(s + " TypeGARespCode failed, len:0"),
        LogCapture::Error(
            s + "[GAResp] Decode failed, tlvMapLen:1, err:tlv_response_code_invalid_len")}},
      {"error code of 2 bytes",
       TlvPacket(tlv::TypeGAResp, {{tlv::TypeGARespCode, {1}}, {tlv::TypeGARespErrCode, {0, 5}}}),
       {LogCapture::Alarm(s + " TypeGARespErrCode failed, len:2"),
        LogCapture::Error(
            s + "[GAResp] Decode failed, tlvMapLen:2, err:tlv_response_errcode_invalid_len")}},
      {"empty body", TlvHeader(tlv::TypeGAResp, 0), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GaClientHandshake hs = MustStart();
    // Created after the machine, so that it sees what Feed logs.
    LogCapture log;
    (void)hs.Feed(OnTheWire(c.answer, {}));
    EXPECT_NE(hs.status(), Status::kNeedMore);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

// Covers the two failures that need no answer: a key the cipher refuses, and a request that cannot
// be written. Each must give its error and exactly one log line with the session in front.
TEST(GaClientHandshake, FailuresBeforeTheAnswer) {
  {
    LogCapture log;
    // The empty key is refused while the cipher is made, before any request exists.
    auto [hs, err] = GaClientHandshake::Start("", {"sid", kNexthops, kDst});
    EXPECT_EQ(err.Message(), "rc4: invalid key size 0");
    EXPECT_EQ(log.lines(), std::vector<std::string>{LogCapture::Error(
                               "[sid] tlvencode cipher failed: rc4: invalid key size 0")});
  }
  {
    SetHandshakeKey(std::string(kKey));
    const base::Error broken = base::Error::New("write tcp: broken pipe");
    base::testutil::ScriptConn conn;
    conn.FailWritesAfter(10, broken);
    LogCapture log;
    const base::Error err = DialPathNode{}.Connect(
        ctrl::WithSessionId(base::Context::Background(), "sid"), conn, "tcp", kNexthops, kDst);
    // The write's own error must come back, not a new one with the same text.
    EXPECT_TRUE(err.Is(broken));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{LogCapture::Error(
                  "[sid] tlvencode write first packet to nexthop failed, err:write tcp: broken "
                  "pipe")});
    EXPECT_TRUE(conn.Unread().empty());
    SetHandshakeKey("");
  }
}

}  // namespace
}  // namespace proxy
