/*
 * Dials loopback peers and checks what the caller gets back, what gets logged and what the first
 * hop receives. A plain LoopbackServer stands in where no handshake should take place, and a
 * GaNode with a prepared reply answers where one should, recording each request for later
 * inspection. The fixture installs the process-wide key before each dial test and empties it
 * afterwards, as the node is built with the same key. The tests after the dialing part need no
 * network: they build paths in memory and check their text forms, address splitting, flags and
 * type.
 */
#include "L1_proxy/pkg/proxy/proxy_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "L1_proxy/pkg/ctrl/connect_server.h"
#include "L1_proxy/pkg/proxy/handshake_key.h"
#include "L1_proxy/pkg/proxy/testing/ga_node.h"
#include "base/log.h"
#include "base/testing/log_capture.h"
#include "base/testing/loopback.h"

namespace proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Goes both to the dialer, through the fixture, and to each GaNode, so that the two ends can read
// each other. Its 22 bytes lie within the 1 to 256 a handshake key may have.
const std::string kKey = "0123456789abcdefghijkl";

// Takes the address before the protocol, unlike the struct's field order, so that the protocol can
// default to the one a multi-hop dial accepts.
DialPathNode Hop(std::string type, std::string addr, std::string proto = "tlv") {
  return DialPathNode{std::move(type), std::move(proto), std::move(addr), ""};
}

using base::testutil::LogCapture;
using base::testutil::LoopbackServer;
using testutil::GaNode;
using testutil::GaResponse;

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override { SetHandshakeKey(kKey); }
  void TearDown() override { SetHandshakeKey(""); }
};

// DialTcpWithOnePath refuses the empty path before it calls GetConn, which is why nothing is
// logged. GetConn has its own check, with a different message, for those who call it directly.
TEST_F(DialTest, EmptyPathIsRejectedWithoutLogOrDial) {
  LogCapture log;
  DialResult r = Proxy{}.DialTcpWithOnePath(base::Context::Background(), "s", 0, DialPath{}, "d:1");
  EXPECT_EQ(r.err.Message(), "empty_pathnode");
  EXPECT_EQ(r.resp.ErrCode, DialPathInfo_ErrReason_ServerPath_NoPathNode_Code);
  EXPECT_EQ(r.conn, nullptr);
  EXPECT_TRUE(log.lines().empty());

  auto [conn, err] = DialPath{}.GetConn(base::Context::Background(), "tcp", "d:1");
  EXPECT_EQ(err.Message(), "[ConnectorPath] GetConn failed, empty connpath");
}

TEST_F(DialTest, OneHopPathConnectsWithoutHandshake) {
  // The marker tells a peer that read an empty stream from one that never ran.
  std::string received = "unset";
  {
    auto peer = LoopbackServer::Start(
        [&](base::TcpConn& conn) {
          received.clear();
          EXPECT_FALSE(base::ReadAll(conn, received).err);
        },
        LoopbackServer::Mode::kOneAtATime);
    DialPath path;
    // The protocol is deliberately not "tlv": with a single hop HandshakeOver returns the
    // connection before it looks at the protocol.
    path.PathNodes = {Hop("App", peer->Address(), "whatever")};
    DialResult r = Proxy{}.DialTcpWithOnePath(base::Context::Background(), "s", 0, path, "d:1");
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.resp.ErrCode, 0);
    // The close has to come before the wait, because the peer's ReadAll ends only at the end of
    // the stream.
    EXPECT_FALSE(r.conn->Close());
    EXPECT_TRUE(peer->WaitServed(1, std::chrono::seconds(5)));
  }
  EXPECT_EQ(received, "");
}

TEST_F(DialTest, FirstHopMustSpeakExactlyTlv) {
  // The comparison is exact, so a change of case, a trailing blank, an empty text and a prefix are
  // all refused.
  for (const char* proto : {"TLV", "tlv ", "", "tl"}) {
    SCOPED_TRACE(proto);
    base::Error peerSaw;
    {
      auto peer = LoopbackServer::Start(
          [&](base::TcpConn& conn) {
            uint8_t b[16];
            // The protocol is checked only after the TCP connect, so the peer does see a
            // connection. Reading the end of the stream straight away shows that the dialer sent
            // no byte and closed its side.
            peerSaw = conn.Read(b).err;
          },
          LoopbackServer::Mode::kOneAtATime);
      DialPath path;
      path.PathNodes = {Hop("SpeedUpOn", peer->Address(), proto), Hop("App", "c:1")};
      DialResult r = Proxy{}.DialTcpWithOnePath(base::Context::Background(), "s", 0, path, "c:1");
      EXPECT_EQ(r.err.Message(), "not support proto");
      // Any GetConn failure other than the blacklist verdict gets this general code, this refusal
      // included.
      EXPECT_EQ(r.resp.ErrCode, DialPathInfo_ErrReason_DialFailed_Code);
      EXPECT_TRUE(peer->WaitServed(1, std::chrono::seconds(5)));
    }
    EXPECT_TRUE(peerSaw.Is(base::ErrEOF)) << "connection left open: " << peerSaw.Message();
  }
}

TEST_F(DialTest, RequestCarriesTheRemainingHopsAndDestination) {
  GaNode node(kKey, GaResponse(0, 0, ""));
  const struct {
    std::vector<DialPathNode> rest;
    const char* nexthops;
  } cases[] = {
      {{Hop("App", "B:2")}, "0;B:2"},
      {{Hop("SpeedUpOff", "B:2"), Hop("App", "C:3")}, "0;B:2;C:3"},
      {{Hop("SpeedUpOff", ""), Hop("App", "C:3")}, "0;;C:3"},
  };
  // The dialed hop is left out and the rest are joined with ";", so B:2 and C:3 become "B:2;C:3";
  // the leading "0;" in the expected text does not come from that join. A hop with an empty
  // address keeps its separator, which gives "0;;C:3".
  for (const auto& c : cases) {
    DialPath path;
    path.PathNodes = {Hop("SpeedUpOn", node.Address())};
    path.PathNodes.insert(path.PathNodes.end(), c.rest.begin(), c.rest.end());
    DialResult r = Proxy{}.DialTcpWithOnePath(base::Context::Background(), "label", 3, path, "D:4");
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_FALSE(r.conn->Close());
  }
  // The node lists its requests in the order of the dials, so index i matches row i of the table.
  const auto requests = node.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].nexthops, cases[i].nexthops);
    EXPECT_EQ(requests[i].dst, "D:4");
    EXPECT_NE(requests[i].session, "label") << "the log label must never be sent";
  }
}

TEST_F(DialTest, SessionIdComesFromTheContextWhenItIsText) {
  GaNode node(kKey, GaResponse(0, 0, ""));
  DialPath path;
  path.PathNodes = {Hop("SpeedUpOn", node.Address()), Hop("App", "C:1")};
  const base::Context contexts[] = {
      ctrl::WithSessionId(base::Context::Background(), "abc"),
      ctrl::WithSessionId(base::Context::Background(), ""),
      // A value of another type under the key is ignored.
      base::Context::Background().WithValue(ctrl::kSessionIdKey, 42),
      // Same letters, another key type: not the session id.
      base::Context::Background().WithValue(std::string("sessionId"), std::string("xyz")),
  };
  // The first two contexts carry a text and must be used as given, even the empty one. The last
  // two carry no usable id, so each dial makes up a fresh one.
  for (const auto& ctx : contexts) {
    DialResult r = Proxy{}.DialTcpWithOnePath(ctx, "s", 0, path, "C:1");
    ASSERT_FALSE(r.err) << r.err.Message();
  }
  const auto requests = node.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].session, "abc");
  EXPECT_EQ(requests[1].session, "");
  // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(requests[2].session.size(), 36u);
  EXPECT_EQ(requests[3].session.size(), 36u);
}

TEST_F(DialTest, ReplyVerdicts) {
  const struct {
    const char* name;
    std::vector<uint8_t> reply;
    int64_t code;
    const char* err;
    size_t logLines;  // at the info threshold
  } cases[] = {
      {"ok", GaResponse(0, 0, ""), 0, "", 1},
      {"ok despite error code 5", GaResponse(0, 5, ""), 0, "", 1},
      {"blacklist", GaResponse(1, 5, "x"), 52, "blacklist", 0},
      {"failure", GaResponse(1, 7, "M"), 51, "M-code:1-7", 1},
  };
  // The first number of the reply decides: 0 is success even beside error code 5, while 1 with 5
  // is the blacklist and 1 with 7 an ordinary failure whose text becomes "M-code:1-7". At the info
  // threshold a success and a failure each log one line, but the blacklist verdict is logged at
  // debug level and leaves none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GaNode node(kKey, c.reply);
    DialPath path;
    path.PathNodes = {Hop("SpeedUpOn", node.Address()), Hop("App", "C:1")};
    LogCapture log;
    DialResult r = Proxy{}.DialTcpWithOnePath(base::Context::Background(), "s", 0, path, "C:1");
    EXPECT_EQ(r.resp.ErrCode, c.code);
    EXPECT_EQ(r.err.Message(), c.err);
    // A connection comes back exactly when the dial succeeded, so callers may test either conn or
    // err.
    EXPECT_EQ(r.conn != nullptr, c.code == 0);
    EXPECT_EQ(log.lines().size(), c.logLines);
    EXPECT_EQ(r.err.Is(ctrl::ErrGaTlvReplyBlacklist), c.code == 52);
  }
}

TEST_F(DialTest, UnknownNetworksAreErrors) {
  // A blank node is enough, since Dial works from its arguments and not from the node's own
  // fields. The network is checked before any connect, so these addresses are never resolved or
  // contacted.
  DialPathNode node;
  EXPECT_EQ(node.Dial("udp", "a:1", "").err.Message(), "udp not support");
  EXPECT_EQ(node.Dial("sctp", "a:1", "").err.Message(), "invalid network:sctp");
  DialPath path;
  path.PathNodes = {Hop("App", "127.0.0.1:1")};
  EXPECT_EQ(path.GetConn(base::Context::Background(), "unix", "d").err.Message(),
            "invalid network:unix");
}

TEST_F(DialTest, SuccessLineNamesThePathAndDialTime) {
  GaNode node(kKey, GaResponse(0, 0, ""));
  DialPath path;
  // All eight bits set, to show that the line gives the flag in hex (FF) and not as 255.
  path.Flag = 255;
  path.PathNodes = {Hop("SpeedUpOn", node.Address()), Hop("SpeedUpOff", "B"), Hop("App", "C")};
  LogCapture log;
  DialResult r = Proxy{}.DialTcpWithOnePath(base::Context::Background(), "lbl", 7, path, "C");
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(log.lines().size(), 1u);
  // MatchesRegex must match the whole line, hence the leading ".*" and the final newline. The time
  // varies and is matched by digits only, so a negative value would fail.
  EXPECT_THAT(log.lines()[0],
              MatchesRegex(".*level=info msg=\"\\[lbl\\]\\[DialTcpWithOnePath\\] GetConn success "
                           "by path\\[7\\]:@" +
                           node.Address() + "@B@C@FF, dialtime:[0-9]+\"\n"));
}

// --- renderings and flags ---

DialPath ThreeHops(uint8_t flag) {
  // Each field gets a letter of its own, so a rendering that swaps or drops one shows up in the
  // expected text.
  DialPath p;
  p.ConnId = "K";
  p.Flag = flag;
  p.FwdIf = "F";
  p.PathNodes = {Hop("SpeedUpOn", "A"), Hop("SpeedUpOff", "B"), Hop("App", "C")};
  return p;
}

TEST(DialPathRendering, KeyStringArrayAndLogString) {
  DialPath none;
  none.ConnId = "K";
  DialPath one;
  one.ConnId = "K";
  one.PathNodes = {Hop("App", "A:80")};
  const struct {
    const char* name;
    DialPath path;
    const char* key;
    const char* str;
    std::vector<std::string> array;
    const char* log;
  } cases[] = {
      {"no hops", none, "tcp@@K", "(0)K", {}, "@0"},
      {"one hop", one, "tcp@A:80@@K", "(0)A:80=K", {"[tlv]A:80"}, "@A:80@0"},
      {"three hops",
       ThreeHops(0),
       "tcp@A@B@C@@K",
       "(0)A=B=C=K",
       {"[tlv]A", "[tlv]B", "[tlv]C"},
       "@A@B@C@0"},
      {"flag 31",
       ThreeHops(31),
       "tcp@A@B@C@@K",
       "(1F)A=B=C=K",
       {"[tlv]A", "[tlv]B", "[tlv]C"},
       "@A@B@C@1F"},
      {"flag 255",
       ThreeHops(255),
       "tcp@A@B@C@@K",
       "(FF)A=B=C=K",
       {"[tlv]A", "[tlv]B", "[tlv]C"},
       "@A@B@C@FF"},
  };
  // Key carries the network and ConnId but not the flag, so the flag 0, 31 and 255 rows share one
  // key. LogString carries the flag but not ConnId. Flags print as upper-case hex without padding:
  // 0, 1F, FF.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.path.Key("tcp"), c.key);
    EXPECT_EQ(c.path.String(), c.str);
    EXPECT_EQ(c.path.ToArray(), c.array);
    EXPECT_EQ(c.path.LogString(), c.log);
  }
  // An empty network adds nothing, and the key then starts at the first "@".
  EXPECT_EQ(ThreeHops(0).Key(""), "@A@B@C@@K");
  // Addresses are not escaped: two hops A, B key like one hop "A@B".
  DialPath merged;
  // Both paths give "tcp@A@B@@", so a key alone does not tell how many hops a path has.
  merged.PathNodes = {Hop("App", "A@B")};
  DialPath two;
  two.PathNodes = {Hop("App", "A"), Hop("App", "B")};
  EXPECT_EQ(merged.Key("tcp"), two.Key("tcp"));
}

TEST(DialPathRendering, RecordFormUsedInLogLines) {
  // The plain form separates values by blanks and keeps the place of an empty one, which is why
  // each hop, having no FwdIf, ends in a blank before its brace.
  EXPECT_EQ(base::Sprintf("%v", ThreeHops(0)),
            "{K 0 [{SpeedUpOn tlv A } {SpeedUpOff tlv B } {App tlv C }] F}");
  EXPECT_EQ(base::Sprintf("%+v", DailPathResponse{}), "{NexthopEnv: ErrCode:0 ErrSubCode:0}");
}

TEST(DialPathRendering, LastNodeIsTheHopItself) {
  DialPath empty;
  EXPECT_EQ(empty.LastNode(), nullptr);
  DialPath p = ThreeHops(0);
  DialPathNode* last = p.LastNode();
  ASSERT_NE(last, nullptr);
  // Writes into the path's own vector element. Such a pointer lasts only until PathNodes
  // reallocates or drops that hop.
  last->Nexthop = "Z:9";
  EXPECT_EQ(p.PathNodes.back().Nexthop, "Z:9");
  EXPECT_EQ(p.GetLastAddr(), std::make_pair(std::string("Z"), std::string("9")));
}

TEST(DialPathRendering, LastAddressSplit) {
  const struct {
    const char* addr;
    const char* host;
    const char* port;
  } cases[] = {
      {"A:80", "A", "80"},
      {"A", "A", ""},
      {"A:", "A", ""},
      {":80", "", "80"},
      {"a:b:c", "a", "c"},
      {"", "", ""},
      {"[::1]:80", "::1", "80"},
      {"[::1]", "::1", ""},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443"},
  };
  // "a:b:c" splits at its first and last colon, giving a and c and losing b. For "[::1]:80" the
  // closing bracket is at index 4, so the host is the 3 characters after "[" and the port is what
  // follows the colon.
  for (const auto& c : cases) {
    DialPath p;
    // The first hop has an address of its own, so taking the wrong end of the path would show.
    p.PathNodes = {Hop("SpeedUpOn", "ignored:1"), Hop("App", c.addr)};
    EXPECT_EQ(p.GetLastAddr(), std::make_pair(std::string(c.host), std::string(c.port))) << c.addr;
  }
  EXPECT_EQ(DialPath{}.GetLastAddr(), std::make_pair(std::string(), std::string()));
}

TEST(DialPathFlags, SetAddsBitsAndCheckWantsThemAll) {
  DialPath p;
  p.SetFlag(0);
  EXPECT_EQ(p.Flag, 0);
  // Asking for no bits is true for any flag value, since (Flag & 0) == 0.
  EXPECT_TRUE(p.CheckFlag(0));
  p.SetFlag(ctrl::ConnectorPathFlagChangeFwdIf);
  p.SetFlag(ctrl::ConnectorPathFlagBackup);
  // 129 is 128 + 1: the two flags are separate bits, and the second call kept the first one's bit.
  EXPECT_EQ(p.Flag, 129);
  EXPECT_TRUE(p.CheckFlag(ctrl::ConnectorPathFlagBackup));
  EXPECT_TRUE(p.CheckFlag(129));
  EXPECT_FALSE(p.CheckFlag(ctrl::ConnectorPathFlagChangeFwdAddr));
  // One of the two bits is set, but a partial match is not enough.
  EXPECT_FALSE(
      p.CheckFlag(ctrl::ConnectorPathFlagChangeFwdIf | ctrl::ConnectorPathFlagChangeFwdAddr));
  // The bit is ORed in; adding it would have given 130.
  p.SetFlag(1);
  EXPECT_EQ(p.Flag, 129) << "setting a bit twice changes nothing";
}

TEST(DialPathFlags, PathTypeIsSpeedupOnlyForExactNodeTypes) {
  const struct {
    std::vector<std::string> types;
    const char* expected;
  } cases[] = {
      {{}, "direct"},
      {{"App"}, "direct"},
      {{"speedupon", "SpeedUp", "SpeedUpOn "}, "direct"},
      {{"App", "SpeedUpOff"}, "speedup"},
      {{"SpeedUpOn"}, "speedup"},
  };
  // One matching hop anywhere makes the path "speedup", as in App followed by SpeedUpOff. Other
  // case, a shortened name or a trailing blank does not match, and a path without hops is
  // "direct".
  for (const auto& c : cases) {
    DialPath p;
    for (const auto& t : c.types) p.PathNodes.push_back(Hop(t, "a:1"));
    EXPECT_EQ(p.GetPathType(), c.expected) << ::testing::PrintToString(c.types);
  }
}

}  // namespace
}  // namespace proxy
