#include "tool/speedup_node/node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "L1_proxy/pkg/ctrl/connect_server.h"
#include "L1_proxy/pkg/proxy/handshake_key.h"
#include "L1_proxy/pkg/proxy/proxy_path.h"
#include "base/context.h"
#include "base/log.h"
#include "base/testing/address.h"
#include "base/testing/log_capture.h"
#include "base/testing/loopback.h"
#include "base/testing/name_server.h"
#include "base/uuid.h"
#include "secure_connection/cipher.h"
#include "secure_connection/secure_tcp.h"
#include "tlv/testing/tlv_bytes.h"
#include "tlv/tlv.h"
#include "tlv/tlv_ga.h"
#include "tool/speedup_node/handshake.h"
#include "tool/speedup_node/testing/peers.h"
#include "tool/speedup_node/testing/wait_until.h"

namespace speedup_node {
namespace {

using base::testutil::ClosedAddress;
using base::testutil::CountOpenFds;
using base::testutil::LoopbackServer;
using std::chrono::milliseconds;
using testutil::WaitUntil;
using tlv::testutil::TextBytes;
using tlv::testutil::TlvPacket;

constexpr const char* kKey = "k3y-For-The-Node-Tests";  // 22 characters, like the real ones

std::vector<uint8_t> Request(const std::string& session, const std::string& nexthop,
                             const std::string& dst) {
  return TlvPacket(tlv::AddrPackTagV2, {{tlv::AddrSessionId, TextBytes(session)},
                                        {tlv::AddrNexthop, TextBytes(nexthop)},
                                        {tlv::AddrDomain, TextBytes(dst)}});
}

// A client connection that speaks the handshake by hand.
class RawClient {
 public:
  explicit RawClient(const std::string& addr, const std::string& key = kKey) {
    auto [conn, err] = base::DialTCP(addr);
    EXPECT_FALSE(err) << err.Message();
    conn_ = std::move(conn);
    cipher_ = secure_connection::NewCipher(key).value;
    // Replies are read as the node sends them: with the node's key.
    reply_cipher_ = secure_connection::NewCipher(kKey).value;
  }

  // Sends `bytes` through the client's keystream (or as they are).
  void Send(std::vector<uint8_t> bytes, bool encrypt = true) {
    if (encrypt) cipher_->Encode(bytes);
    ASSERT_FALSE(conn_->Write(bytes).err);
  }

  // Sends `request` through the client's keystream with `plain` right
  // behind it, in one write, as a client that does not wait for the answer.
  void SendWithBehind(std::vector<uint8_t> request, const std::string& plain) {
    cipher_->Encode(request);
    request.insert(request.end(), plain.begin(), plain.end());
    ASSERT_FALSE(conn_->Write(request).err);
  }

  struct Outcome {
    bool answered = false;
    tlv::GAResp resp;
    base::Error err;  // when not answered: how the connection ended
  };
  Outcome Await(milliseconds limit = milliseconds(5000)) {
    EXPECT_FALSE(conn_->SetReadDeadline(base::Now() + limit));
    auto wrapped = secure_connection::NewWrapSecureTCPConn(*conn_, *reply_cipher_);
    Outcome out;
    out.err = out.resp.Read(wrapped);
    out.answered = !out.err;
    return out;
  }

  // Everything the node sends until it closes (or `limit` passes), as it
  // comes off the wire.
  std::vector<uint8_t> ReadRaw(milliseconds limit = milliseconds(5000)) {
    EXPECT_FALSE(conn_->SetReadDeadline(base::Now() + limit));
    std::string all;
    (void)base::ReadAll(*conn_, all);  // how it ended does not matter here
    return std::vector<uint8_t>(all.begin(), all.end());
  }

  base::TcpConn& conn() { return *conn_; }

 private:
  std::unique_ptr<base::TcpConn> conn_;
  std::unique_ptr<secure_connection::Cipher> cipher_;
  std::unique_ptr<secure_connection::Cipher> reply_cipher_;
};

// A good client: the real dialer through the given hops.
base::Result<std::unique_ptr<base::Conn>> DialThrough(
    const std::vector<std::string>& hops, const std::string& dst,
    const std::string& session = base::NewUUIDv4()) {
  proxy::DialPath path;
  for (const std::string& hop : hops) path.PathNodes.push_back({"SpeedUpOn", "tlv", hop, ""});
  return path.GetConn(ctrl::WithSessionId(base::Context::Background(), session), "tcp", dst);
}

// A connection from a chosen loopback address, so that a test can be two
// clients at once.
base::Result<std::unique_ptr<base::TcpConn>> DialFrom(const std::string& source,
                                                      const std::string& addr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  auto [parts, split_err] = base::SplitHostPort(addr);
  auto [port, port_err] = base::ParsePort(parts.port);
  const std::optional<base::SockAddr> remote = base::ParseIpLiteral(parts.host, port);
  if (split_err || port_err || !remote ||
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, remote->Raw(), remote->len) != 0 ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    close(fd);
    return {nullptr, base::Errorf("cannot connect from %s to %s", source, addr)};
  }
  return {std::make_unique<base::TcpConn>(fd), base::Error()};
}

// A client from `source` that has shown the key and holds a relay to
// `dst` through the node at `addr`.
base::Result<std::unique_ptr<base::TcpConn>> KeyedFrom(const std::string& source,
                                                       const std::string& addr,
                                                       const std::string& dst) {
  auto [conn, err] = DialFrom(source, addr);
  if (err) return {nullptr, err};
  if (base::Error herr = proxy::DialPathNode{}.Connect(
          ctrl::WithSessionId(base::Context::Background(), base::NewUUIDv4()), *conn, "tcp", dst,
          dst)) {
    return {nullptr, herr};
  }
  return {std::move(conn), base::Error()};
}

// Sends a well-formed request for `dst` and waits for what comes back: a
// client beyond a limit is closed without an answer.
RawClient::Outcome RequestAndAwait(RawClient& client, const std::string& dst) {
  client.Send(Request(base::NewUUIDv4(), "0;" + dst, dst));
  return client.Await(milliseconds(2500));
}

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// Sends `payload`, half-closes, and reads the echo to its end.
std::string EchoRoundTrip(base::Conn& conn, const std::string& payload) {
  EXPECT_FALSE(conn.SetDeadline(base::Now() + std::chrono::seconds(10)));
  EXPECT_FALSE(base::WriteString(conn, payload).err);
  EXPECT_FALSE(conn.CloseWrite());
  std::string back;
  const base::IoResult r = base::ReadAll(conn, back);
  EXPECT_FALSE(r.err) << r.err.Message();
  return back;
}

base::Result<std::unique_ptr<Node>> StartNode(Options options) {
  proxy::SetHandshakeKey(kKey);
  options.listen = "127.0.0.1:0";
  return Node::Start(std::move(options));
}

// Two nodes (B refuses one destination), an echo target and a destination
// only B's block list knows; log lines are collected.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.emplace(base::Now);
    echo_ = LoopbackServer::Start(testutil::EchoAfterEof);
    blocked_ = LoopbackServer::Start(testutil::EchoAfterEof);
    Options options;
    options.request_timeout = milliseconds(800);
    options.idle_timeout = milliseconds(1000);
    auto [a, aerr] = StartNode(options);
    ASSERT_FALSE(aerr) << aerr.Message();
    a_ = std::move(a);
    auto [block, perr] =
        AddressList::Parse(blocked_->Address(), nullptr, base::MonoNow() + std::chrono::seconds(3));
    ASSERT_FALSE(perr) << perr.Message();
    options.block = std::move(block);
    auto [b, berr] = StartNode(options);
    ASSERT_FALSE(berr) << berr.Message();
    b_ = std::move(b);
  }

  void TearDown() override {
    a_.reset();
    b_.reset();
    echo_.reset();
    blocked_.reset();
    for (const std::string& line : log_->lines()) {
      EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    }
    log_.reset();
  }

  int CountLines(const std::vector<std::string>& parts) { return log_->Count(parts); }
  bool AllIdle() {
    return a_->ActiveConnections() == 0 && b_->ActiveConnections() == 0 && echo_->Active() == 0;
  }

  std::string A() const { return a_->Addr().String(); }
  std::string B() const { return b_->Addr().String(); }

  std::optional<base::testutil::LogCapture> log_;
  std::unique_ptr<LoopbackServer> echo_, blocked_;
  std::unique_ptr<Node> a_, b_;
};

TEST_F(NodeTest, RelaysBothWaysWithHalfClose) {
  const std::string a = A(), b = B(), echo = echo_->Address();
  struct Case {
    const char* name;
    std::vector<std::string> hops;
    int node_lines;  // outcome lines the session leaves, one per node passed
  };
  const Case cases[] = {
      {"entry dials the target", {a, echo}, 1},
      {"entry hands over to exit", {a, b, echo}, 2},
      {"one node as entry and exit", {a, a, echo}, 2},
  };
  const std::string payload = Pattern(300 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = base::NewUUIDv4();
    auto [conn, err] = DialThrough(c.hops, echo, session);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(EchoRoundTrip(*conn, payload), "echo:" + payload);
    EXPECT_FALSE(conn->Close());
    ASSERT_TRUE(WaitUntil([&] { return AllIdle(); }));
    // Every node passed saw the client's session id and logged one outcome.
    EXPECT_TRUE(WaitUntil([&] {
      return CountLines({"[" + session + "]", " done"}) == c.node_lines;
    })) << CountLines({"[" + session + "]"});
  }
}

TEST_F(NodeTest, RefusalsAfterTheKeyCarryTheirCodeAndText) {
  const std::string closed = ClosedAddress();
  const std::string echo = echo_->Address();
  const std::string blocked = blocked_->Address();
  struct Case {
    const char* name;
    std::string entry;
    std::string nexthop, dst;
    uint32_t err_code;
    std::string message_part;
  };
  const Case cases[] = {
      {"destination refuses", A(), "0;" + closed, closed, tlv::TLVReplyErrNexthop,
       "connection refused"},
      {"next node refuses", A(), "0;" + closed + ";" + echo, echo, tlv::TLVReplyErrNexthop,
       "connection refused"},
      {"destination refuses the exit", A(), "0;" + B() + ";" + closed, closed,
       tlv::TLVReplyErrNexthop, "connection refused"},
      {"blocked at the entry", B(), "0;" + blocked, blocked, tlv::TLVReplyErrBlacklist,
       "blacklist"},
      {"blocked at the exit", A(), "0;" + B() + ";" + blocked, blocked, tlv::TLVReplyErrBlacklist,
       "blacklist"},
      {"blocked as next hop", B(), "0;" + blocked + ";" + echo, echo, tlv::TLVReplyErrBlacklist,
       "next hop " + blocked + " is blocked: blacklist"},
      {"the entry node as destination", A(), "0;" + A(), A(), tlv::TLVReplyErrNexthop,
       "is this node"},
      {"the exit node as destination", A(), "0;" + B() + ";" + B(), B(), tlv::TLVReplyErrNexthop,
       "is this node"},
      {"outside the allow list", A(), "0;192.0.2.1:80", "192.0.2.1:80", tlv::TLVReplyErrNexthop,
       "not in the allow list"},
      {"next hop outside the allow list", A(), "0;192.0.2.1:80;" + echo, echo,
       tlv::TLVReplyErrNexthop, "not in the allow list"},
      {"unspecified destination", A(), "0;0.0.0.0:80", "0.0.0.0:80", tlv::TLVReplyErrNexthop,
       "names no host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(c.entry);
    client.Send(Request(base::NewUUIDv4(), c.nexthop, c.dst));
    const RawClient::Outcome out = client.Await();
    ASSERT_TRUE(out.answered) << out.err.Message();
    EXPECT_EQ(out.resp.Code, tlv::TLVReplyFailed);
    EXPECT_EQ(out.resp.ErrCode, c.err_code);
    EXPECT_NE(out.resp.ErrMsg.find(c.message_part), std::string::npos) << out.resp.ErrMsg;
  }
  // A refused destination or next hop is not even dialed.
  EXPECT_EQ(blocked_->Accepted(), 0);
  EXPECT_EQ(echo_->Accepted(), 0);
}

// A request not of the probe's shape has not shown the key: its answer says
// no more than a success would, so a client without the key learns no more
// keystream from it.
TEST_F(NodeTest, RefusalsBeforeTheKeyAreAsShortAsASuccess) {
  const std::string echo = echo_->Address();
  const std::string uuid = base::NewUUIDv4();
  std::string many = "0;";
  for (int i = 0; i < 9; ++i) many += (i ? ";" : "") + echo;
  std::string upper = base::NewUUIDv4();  // another id: the same one again is a replay
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    bool accepted;  // a well-formed control row
  };
  const Case cases[] = {
      {"the probe's shape", Request(uuid, "0;" + echo, echo), true},
      {"upper-case session id", Request(upper, "0;" + echo, echo), true},
      {"session id not a UUID", Request("s1", "0;" + echo, echo), false},
      {"session id of 36 other characters", Request(std::string(36, 'a'), "0;" + echo, echo),
       false},
      {"session id with a dash out of place",
       Request("0123456-78901-2345-6789-0123456789ab", "0;" + echo, echo), false},
      {"empty session id", Request("", "0;" + echo, echo), false},
      {"next hops without the 0", Request(uuid, echo, echo), false},
      {"no hop at all", Request(uuid, "0;", echo), false},
      {"an empty hop", Request(uuid, "0;" + B() + ";;" + echo, echo), false},
      {"too many hops", Request(uuid, many, echo), false},
      {"a hop without port", Request(uuid, "0;127.0.0.1", echo), false},
      {"a hop with port 0", Request(uuid, "0;127.0.0.1:0", echo), false},
      {"no destination",
       TlvPacket(tlv::AddrPackTagV2, {{tlv::AddrSessionId, TextBytes(uuid)},
                                      {tlv::AddrNexthop, TextBytes("0;" + echo)}}),
       false},
      {"empty destination", Request(uuid, "0;" + echo, ""), false},
      {"destination with a NUL", Request(uuid, "0;" + echo, std::string("127.0.0.1\0evil:1", 16)),
       false},
      {"destination with a blank", Request(uuid, "0;" + echo, "local host:80"), false},
      {"an element twice",
       TlvPacket(tlv::AddrPackTagV2, {{tlv::AddrSessionId, TextBytes(uuid)},
                                      {tlv::AddrNexthop, TextBytes("0;" + echo)},
                                      {tlv::AddrDomain, TextBytes(echo)},
                                      {tlv::AddrDomain, TextBytes(echo)}}),
       false},
      {"wrong packet type", TlvPacket(tlv::TypeGAResp, {{tlv::AddrDomain, TextBytes("x:1")}}),
       false},
      {"empty body", TlvPacket(tlv::AddrPackTagV2, {}), false},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(A());
    client.Send(c.request);
    if (c.accepted) {
      ++accepted;
      const RawClient::Outcome out = client.Await();
      ASSERT_TRUE(out.answered) << out.err.Message();
      EXPECT_EQ(out.resp.Code, tlv::TLVReplyOk);
      continue;
    }
    std::vector<uint8_t> wire = client.ReadRaw();
    ASSERT_EQ(wire.size(), 29u);
    secure_connection::NewCipher(kKey).value->Decode(wire);
    const std::vector<uint8_t> refusal = TlvPacket(
        tlv::TypeGAResp, {{tlv::TypeGARespCode, {tlv::TLVReplyFailed}},
                          {tlv::TypeGARespErrCode, tlv::testutil::U32Bytes(tlv::TLVReplyErrDecode)},
                          {tlv::TypeGARespErrMsg, {}}});
    EXPECT_EQ(wire, refusal);
  }
  // The echo server counts a connection once its own thread takes it up.
  EXPECT_TRUE(WaitUntil([&] { return echo_->Accepted() == accepted; })) << echo_->Accepted();
  // The reason is in the node's own log.
  EXPECT_TRUE(WaitUntil([&] {
    return CountLines({"refused, its request not made with the key or malformed"}) >= 1;
  }));
}

// A request sent again as it was (a tap replaying what it saw) is refused;
// the node checks it before anything is dialed.
TEST_F(NodeTest, AVerbatimReplayIsRefused) {
  const std::string echo = echo_->Address();
  const std::string session = base::NewUUIDv4();
  std::string upper = session;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string entry;
    std::vector<uint8_t> request;
    bool relayed;
  };
  const Case cases[] = {
      {"the request", A(), Request(session, "0;" + B() + ";" + echo, echo), true},
      {"the request again", A(), Request(session, "0;" + B() + ";" + echo, echo), false},
      {"again, the id in upper case", A(), Request(upper, "0;" + B() + ";" + echo, echo), false},
      {"what the exit node was sent, again", B(), Request(session, "0;" + echo, echo), false},
  };
  std::vector<std::unique_ptr<RawClient>> open;  // the relay stays up meanwhile
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open.push_back(std::make_unique<RawClient>(c.entry));
    open.back()->Send(c.request);
    const RawClient::Outcome out = open.back()->Await();
    ASSERT_TRUE(out.answered) << out.err.Message();
    if (c.relayed) {
      EXPECT_EQ(out.resp.Code, tlv::TLVReplyOk);
      continue;
    }
    EXPECT_EQ(out.resp.Code, tlv::TLVReplyFailed);
    EXPECT_EQ(out.resp.ErrCode, tlv::TLVReplyErrNexthop);
    EXPECT_NE(out.resp.ErrMsg.find("a replayed request"), std::string::npos) << out.resp.ErrMsg;
  }
  // The answer can come before the echo server's thread has taken the
  // connection from its listener.
  EXPECT_TRUE(WaitUntil([&] { return echo_->Accepted() >= 1; }));
  EXPECT_EQ(echo_->Accepted(), 1);
}

// Bytes a client sends right behind its request, before the answer, come
// with the request off the wire; they reach the destination first, before
// what the client sends later, through one node and through two.
TEST_F(NodeTest, BytesBehindTheRequestGoFirst) {
  const std::string echo = echo_->Address();
  const std::string early = Pattern(1000), later = "and then this";
  struct Case {
    const char* name;
    std::string nexthop;
  };
  const Case cases[] = {
      {"entry dials the target", "0;" + echo},
      {"entry hands over to exit", "0;" + B() + ";" + echo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(A());
    client.SendWithBehind(Request(base::NewUUIDv4(), c.nexthop, echo), early);
    const RawClient::Outcome out = client.Await();
    ASSERT_TRUE(out.answered) << out.err.Message();
    EXPECT_EQ(out.resp.Code, tlv::TLVReplyOk);
    client.Send(std::vector<uint8_t>(later.begin(), later.end()), false);
    EXPECT_FALSE(client.conn().CloseWrite());
    const std::vector<uint8_t> back = client.ReadRaw();
    EXPECT_EQ(std::string(back.begin(), back.end()), "echo:" + early + later);
  }
}

// What makes a read of the relay stop short of what the socket holds (the
// client's end right behind its bytes, urgent data among them) must not
// leave bytes or the end unread until the idle limit.
TEST_F(NodeTest, TheRelayReadsPastWhatStopsAReadShort) {
  struct Case {
    const char* name;
    bool urgent;  // an urgent byte between "abc" and "def"
  };
  const Case cases[] = {{"the end right behind the bytes", false},
                        {"an urgent byte among them", true}};
  const std::string echo = echo_->Address();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(A());
    client.Send(Request(base::NewUUIDv4(), "0;" + echo, echo));
    const RawClient::Outcome out = client.Await();
    ASSERT_TRUE(out.answered) << out.err.Message();
    const int fd = client.conn().fd();
    ASSERT_EQ(send(fd, "abc", 3, MSG_NOSIGNAL), 3);
    if (c.urgent) {
      ASSERT_EQ(send(fd, "!", 1, MSG_OOB | MSG_NOSIGNAL), 1);
    }
    ASSERT_EQ(send(fd, "def", 3, MSG_NOSIGNAL), 3);
    EXPECT_FALSE(client.conn().CloseWrite());
    const std::vector<uint8_t> back = client.ReadRaw();
    const std::string text(back.begin(), back.end());
    // The urgent byte is out of band for the node's reads: the target
    // need not see it.
    EXPECT_TRUE(text == "echo:abcdef" || (c.urgent && text == "echo:abc!def")) << text;
  }
}

TEST_F(NodeTest, RefusalReachesTheRealDialerAsBlacklist) {
  auto [conn, err] = DialThrough({A(), B(), blocked_->Address()}, blocked_->Address());
  EXPECT_TRUE(err.Is(ctrl::ErrGaTlvReplyBlacklist)) << err.Message();
}

TEST_F(NodeTest, BadClientsDoNotDisturbOthers) {
  enum class Expect { kDecodeError, kDecodeErrorOrClose, kClose };
  std::vector<uint8_t> garbage(200);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 131 + 17);
  std::vector<uint8_t> oversized =
      tlv::testutil::TlvHeader(tlv::AddrPackTagV2, tlv::TlvMaxPktLen + 1);
  oversized.resize(oversized.size() + 64, 'x');
  std::vector<uint8_t> truncated =
      Request(base::NewUUIDv4(), "0;" + echo_->Address(), echo_->Address());
  truncated.resize(10);
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::vector<uint8_t>> bytes;
    bool encrypt;
    Expect expect;
  };
  const std::string good = "0;" + echo_->Address();
  const Case cases[] = {
      {"garbage", kKey, garbage, false, Expect::kDecodeErrorOrClose},
      {"wrong key", "another-key-of-22-char", Request(base::NewUUIDv4(), good, echo_->Address()),
       true, Expect::kDecodeErrorOrClose},
      {"wrong packet type", kKey, TlvPacket(tlv::TypeGAResp, {{tlv::AddrDomain, TextBytes("x:1")}}),
       true, Expect::kDecodeError},
      {"oversized length", kKey, oversized, true, Expect::kDecodeError},
      {"empty body", kKey, TlvPacket(tlv::AddrPackTagV2, {}), true, Expect::kDecodeError},
      {"packet cut short", kKey, truncated, true, Expect::kClose},
      {"silent", kKey, std::nullopt, true, Expect::kClose},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<RawClient>(A(), c.key));
    if (c.bytes) clients.back()->Send(*c.bytes, c.encrypt);
  }
  // While all of them are pending, a good client goes through.
  {
    auto [conn, err] = DialThrough({A(), B(), echo_->Address()}, echo_->Address());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(EchoRoundTrip(*conn, "ping"), "echo:ping");
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const RawClient::Outcome out = clients[i]->Await();
    if (out.answered) {
      EXPECT_NE(c.expect, Expect::kClose);
      EXPECT_EQ(out.resp.Code, tlv::TLVReplyFailed);
      EXPECT_EQ(out.resp.ErrCode, tlv::TLVReplyErrDecode);
      EXPECT_EQ(out.resp.ErrMsg, "");  // the reason is in the node's log only
    } else {
      EXPECT_NE(c.expect, Expect::kDecodeError) << out.err.Message();
      // Closed by the node, not given up by us.
      EXPECT_FALSE(out.err.Is(base::ErrDeadlineExceeded)) << out.err.Message();
    }
  }
  EXPECT_EQ(echo_->Accepted(), 1);
}

TEST_F(NodeTest, RelayIsCutOnResetAndOnIdle) {
  struct Case {
    const char* name;
    LoopbackServer::Handler target;
    milliseconds at_least, at_most;
  };
  const Case cases[] = {
      {"target resets", testutil::ResetOnData, milliseconds(0), milliseconds(900)},
      {"nothing moves", testutil::Silent, milliseconds(900), milliseconds(4000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = LoopbackServer::Start(c.target);
    const std::string session = base::NewUUIDv4();
    auto [conn, err] = DialThrough({A(), B(), target->Address()}, target->Address(), session);
    ASSERT_FALSE(err) << err.Message();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(base::WriteString(*conn, "x").err);
    ASSERT_FALSE(conn->SetReadDeadline(base::Now() + std::chrono::seconds(8)));
    std::string got;
    const base::IoResult r = base::ReadAll(*conn, got);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The client hears a reset, not a clean end that would pass a cut-off
    // stream for a whole one, and not our own deadline either.
    EXPECT_TRUE(r.err) << "ended cleanly";
    EXPECT_FALSE(r.err.Is(base::ErrDeadlineExceeded)) << r.err.Message();
    EXPECT_TRUE(got.empty());
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_LE(elapsed, c.at_most);
    EXPECT_TRUE(WaitUntil([&] { return CountLines({"[" + session + "]", " cut"}) >= 1; }));
  }
}

TEST_F(NodeTest, DescriptorsReturnToStart) {
  ASSERT_TRUE(WaitUntil([&] { return AllIdle(); }));
  // The relay loops keep the pipes they made for later relays.
  const auto pipe_fds = [&] { return 2 * static_cast<int>(a_->RelayPipes() + b_->RelayPipes()); };
  const int before = CountOpenFds() - pipe_fds();
  {
    auto [conn, err] = DialThrough({A(), A(), echo_->Address()}, echo_->Address());
    ASSERT_FALSE(err);
    EXPECT_EQ(EchoRoundTrip(*conn, "x"), "echo:x");
  }
  {
    auto [conn, err] = DialThrough({A(), B(), echo_->Address()}, echo_->Address());
    ASSERT_FALSE(err);  // dropped without a word: the node must notice the end
  }
  {
    const std::string closed = ClosedAddress();
    auto [conn, err] = DialThrough({A(), closed}, closed);
    EXPECT_TRUE(err);
  }
  {
    RawClient garbage(A());
    garbage.Send(std::vector<uint8_t>(50, 0xee), false);
    garbage.Await();
  }
  {
    RawClient silent(A());
    silent.Await();  // the node closes it after its request limit
  }
  EXPECT_TRUE(WaitUntil([&] { return AllIdle() && CountOpenFds() - pipe_fds() == before; }))
      << "before " << before << ", now " << CountOpenFds() << " with " << pipe_fds()
      << " for pipes";
}

// A name with several addresses: the node skips those its lists refuse and
// tries the others in turn, so an address that refuses the connection
// (nothing listens on 127.0.0.2) does not end the dial.
TEST(NodeDial, TriesTheAllowedAddressesOfANameInTurn) {
  auto echo = LoopbackServer::Start(testutil::EchoAfterEof);
  auto resolve = [](const std::string& host,
                    base::MonoTime) -> base::Result<std::vector<base::SockAddr>> {
    if (host != "several.test") return {{}, base::Errorf("lookup %s: no such host", host)};
    std::vector<base::SockAddr> addrs;
    for (const char* ip : {"192.0.2.1", "127.0.0.2", "127.0.0.1"}) {
      addrs.push_back(base::testutil::IpAddr(ip, 0));
    }
    return {addrs, base::Error()};
  };
  Options options;
  options.resolve = resolve;
  auto [a, aerr] = StartNode(options);
  ASSERT_FALSE(aerr) << aerr.Message();
  auto [b, berr] = StartNode(options);
  ASSERT_FALSE(berr) << berr.Message();
  const std::string echo_addr = echo->Address();
  const std::string by_name = "several.test:" + echo_addr.substr(echo_addr.rfind(':') + 1);
  const std::string b_by_name = "several.test:" + std::to_string(b->Addr().port);
  struct Case {
    const char* name;
    std::vector<std::string> hops;
  };
  const Case cases[] = {
      {"destination", {a->Addr().String(), by_name}},
      {"next node, then destination", {a->Addr().String(), b_by_name, by_name}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [conn, err] = DialThrough(c.hops, by_name);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(EchoRoundTrip(*conn, "by name"), "echo:by name");
  }
  EXPECT_EQ(echo->Accepted(), 2);
}

// Names looked up by the loops' own resolver, asked over the network
// while the loop goes on: the allowed addresses are dialed in turn, and a
// name that does not resolve is refused with the lookup's words.
TEST(NodeDial, NamesAreLookedUpOnTheLoop) {
  auto echo = LoopbackServer::Start(testutil::EchoAfterEof);
  base::testutil::TestNameServer dns(
      {{"several.test", {.addresses = {"192.0.2.1", "127.0.0.2", "127.0.0.1"}}},
       {"other.test", {.addresses = {"127.0.0.1"}}}});
  Options options;
  options.name_servers = {dns.Address()};
  options.loops = 2;
  auto [node, err] = StartNode(options);
  ASSERT_FALSE(err) << err.Message();
  const std::string addr = node->Addr().String();
  const std::string port = echo->Address().substr(echo->Address().rfind(':') + 1);
  for (const std::string host : {"several.test", "other.test"}) {
    SCOPED_TRACE(host);
    auto [conn, derr] = DialThrough({addr, host + ":" + port}, host + ":" + port);
    ASSERT_FALSE(derr) << derr.Message();
    EXPECT_EQ(EchoRoundTrip(*conn, "by name"), "echo:by name");
  }
  auto [none, nerr] = DialThrough({addr, "nosuch.test:" + port}, "nosuch.test:" + port);
  EXPECT_NE(nerr.Message().find("destination nosuch.test:" + port +
                                ": lookup nosuch.test: no such host-code:1-3"),
            std::string::npos)
      << nerr.Message();
  EXPECT_EQ(echo->Accepted(), 2);
}

TEST(NodeStop, CutsLiveRelaysAndReturns) {
  auto target = LoopbackServer::Start(testutil::Silent);
  auto [node, err] = StartNode(Options{});
  ASSERT_FALSE(err) << err.Message();
  auto [conn, derr] = DialThrough({node->Addr().String(), node->Addr().String(), target->Address()},
                                  target->Address());
  ASSERT_FALSE(derr) << derr.Message();
  RawClient waiting(node->Addr().String());  // still a stranger
  Node* running = node.get();                // a lambda may not capture a structured binding
  ASSERT_TRUE(WaitUntil(
      [running] { return running->ActiveConnections() == 2 && running->Strangers() == 1; }));

  const auto start = std::chrono::steady_clock::now();
  node->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(node->ActiveConnections(), 0);
  EXPECT_EQ(node->Strangers(), 0u);
  ASSERT_FALSE(conn->SetReadDeadline(base::Now() + std::chrono::seconds(3)));
  std::string got;
  EXPECT_FALSE(base::ReadAll(*conn, got).err.Is(base::ErrDeadlineExceeded));
  EXPECT_FALSE(waiting.Await(milliseconds(3000)).err.Is(base::ErrDeadlineExceeded));
  // Nobody listens any more.
  EXPECT_TRUE(base::DialTCP(node->Addr().String()).err);
}

TEST(NodeLimits, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  auto target = LoopbackServer::Start(testutil::Silent);
  Options options;
  options.max_connections = 1;
  auto [node, err] = StartNode(options);
  ASSERT_FALSE(err) << err.Message();
  auto [first, ferr] = DialThrough({node->Addr().String(), target->Address()}, target->Address());
  ASSERT_FALSE(ferr) << ferr.Message();
  RawClient second(node->Addr().String());
  const auto start = std::chrono::steady_clock::now();
  const RawClient::Outcome out = RequestAndAwait(second, target->Address());
  EXPECT_FALSE(out.answered);
  EXPECT_FALSE(out.err.Is(base::ErrDeadlineExceeded)) << out.err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1500));
}

// One client address cannot take every place: past -per-source its further
// connections are closed at once, while another address still gets in.
TEST(NodeLimits, PerSourceCapLeavesRoomForOtherClients) {
  auto target = LoopbackServer::Start(testutil::Silent);
  Options options;
  options.max_per_source = 2;
  auto [node, err] = StartNode(options);
  ASSERT_FALSE(err) << err.Message();
  const std::string addr = node->Addr().String();
  auto [first, ferr] = DialThrough({addr, target->Address()}, target->Address());
  ASSERT_FALSE(ferr) << ferr.Message();
  auto [second, serr] = DialThrough({addr, target->Address()}, target->Address());
  ASSERT_FALSE(serr) << serr.Message();
  RawClient third(addr);
  const RawClient::Outcome out = RequestAndAwait(third, target->Address());
  EXPECT_FALSE(out.answered);
  EXPECT_FALSE(out.err.Is(base::ErrDeadlineExceeded)) << out.err.Message();

  auto echo = LoopbackServer::Start(testutil::EchoAfterEof);
  auto [other, oerr] = KeyedFrom("127.0.0.2", addr, echo->Address());
  ASSERT_FALSE(oerr) << oerr.Message();
  EXPECT_EQ(EchoRoundTrip(*other, "from another address"), "echo:from another address");
}

// Connections that have not sent their request do not count against
// -per-source: a keyed client gets through however many of them its own
// address holds open.
TEST(NodeLimits, StrangersDoNotCountAgainstTheSource) {
  auto echo = LoopbackServer::Start(testutil::EchoAfterEof);
  Options options;
  options.max_per_source = 1;
  auto [node, err] = StartNode(options);
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(std::make_unique<RawClient>(node->Addr().String()));
  Node* running = node.get();
  ASSERT_TRUE(WaitUntil([running] { return running->Strangers() == 5; }));
  auto [conn, derr] = DialThrough({node->Addr().String(), echo->Address()}, echo->Address());
  ASSERT_FALSE(derr) << derr.Message();
  EXPECT_EQ(EchoRoundTrip(*conn, "past the silent ones"), "echo:past the silent ones");
}

// A full budget of strangers makes room for a new one by dropping one that
// waits: silent connections from the keyed client's own network cannot
// lock it out, and those dropped are closed, not left hanging.
TEST(NodeLimits, AKeyedClientGetsThroughAFullBudgetOfStrangers) {
  base::testutil::LogCapture log(base::Now);
  auto echo = LoopbackServer::Start(testutil::EchoAfterEof);
  Options options;
  options.max_strangers = 8;  // 2 for one network
  auto [node, err] = StartNode(options);
  ASSERT_FALSE(err) << err.Message();
  const std::string addr = node->Addr().String();
  std::vector<std::unique_ptr<base::TcpConn>> silent;
  for (int i = 0; i < 12; ++i) {
    auto [conn, derr] = DialFrom("127.0.0." + std::to_string(1 + i % 4), addr);
    ASSERT_FALSE(derr) << derr.Message();
    silent.push_back(std::move(conn));
  }
  Node* running = node.get();
  ASSERT_TRUE(WaitUntil([&] { return log.Count({"dropped for a newer one"}) >= 1; }));
  ASSERT_TRUE(WaitUntil([running] { return running->Strangers() == 2; }));
  int closed = 0;
  for (auto& conn : silent) {
    ASSERT_FALSE(conn->SetReadDeadline(base::Now() + milliseconds(200)));
    uint8_t byte = 0;
    const base::IoResult r = conn->Read({&byte, 1});
    if (!r.err.Is(base::ErrDeadlineExceeded)) ++closed;
  }
  EXPECT_EQ(closed, 10);

  for (int i = 0; i < 3; ++i) {
    auto [keyed, kerr] = KeyedFrom("127.0.0.3", addr, echo->Address());
    ASSERT_FALSE(kerr) << kerr.Message();
    EXPECT_EQ(EchoRoundTrip(*keyed, "keyed"), "echo:keyed");
  }
}

// A client whose request is there by the time the node first reads its
// connection never waits as a stranger: it takes no room in the
// strangers' budget, so a stranger waiting there is not dropped for it.
TEST(NodeLimits, ARequestThatCameWithItsConnectionTakesNoStrangersRoom) {
  base::testutil::LogCapture log(base::Now);
  auto echo = LoopbackServer::Start(testutil::EchoAfterEof);
  const std::string port = echo->Address().substr(echo->Address().rfind(':') + 1);
  // A lookup that holds the node's one loop until it is let go, so that a
  // connection and its request are both there before the loop looks.
  std::mutex mu;
  std::condition_variable cv;
  bool looking = false, let_go = false;
  Options options;
  options.loops = 1;
  options.max_strangers = 4;  // 1 for one network
  options.resolve = [&](const std::string&,
                        base::MonoTime) -> base::Result<std::vector<base::SockAddr>> {
    std::unique_lock<std::mutex> lock(mu);
    looking = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return let_go; });
    return {{base::testutil::IpAddr("127.0.0.1", 0)}, base::Error()};
  };
  auto [node, err] = StartNode(options);
  ASSERT_FALSE(err) << err.Message();
  const std::string addr = node->Addr().String();
  Node* running = node.get();
  auto [silent, serr] = DialFrom("127.0.0.1", addr);
  ASSERT_FALSE(serr) << serr.Message();
  ASSERT_TRUE(WaitUntil([running] { return running->Strangers() == 1; }));

  // From another network: whether or not it waits, it takes no room from
  // 127.0.0.0/24.
  std::thread by_name([&] {
    auto [conn, derr] = KeyedFrom("127.0.1.1", addr, "held.test:" + port);
    EXPECT_FALSE(derr) << derr.Message();
  });
  bool held = false;
  {
    std::unique_lock<std::mutex> lock(mu);
    held = cv.wait_for(lock, std::chrono::seconds(5), [&] { return looking; });
  }
  auto [keyed, kerr] = DialFrom("127.0.0.2", addr);
  std::vector<uint8_t> request =
      Request(base::NewUUIDv4(), "0;" + echo->Address(), echo->Address());
  secure_connection::NewCipher(kKey).value->Encode(request);
  const bool sent = !kerr && !keyed->Write(request).err;
  {
    std::lock_guard<std::mutex> lock(mu);
    let_go = true;
  }
  cv.notify_all();
  by_name.join();
  ASSERT_TRUE(held) << "the loop never looked the name up";
  ASSERT_TRUE(sent) << kerr.Message();

  auto reply_cipher = secure_connection::NewCipher(kKey).value;
  ASSERT_FALSE(keyed->SetReadDeadline(base::Now() + std::chrono::seconds(5)));
  auto wrapped = secure_connection::NewWrapSecureTCPConn(*keyed, *reply_cipher);
  tlv::GAResp resp;
  ASSERT_FALSE(resp.Read(wrapped));
  EXPECT_EQ(resp.Code, tlv::TLVReplyOk);
  EXPECT_EQ(EchoRoundTrip(*keyed, "came with it"), "echo:came with it");
  EXPECT_EQ(log.Count({"dropped for a newer one"}), 0);
  EXPECT_EQ(running->Strangers(), 1u);
}

// Addresses of one network share kSourcesPerBlock times -per-source, so
// more addresses buy no more room; another network still gets in.
TEST(NodeLimits, ClientAddressesOfOneNetworkShareItsLimit) {
  base::testutil::LogCapture log(base::Now);
  auto target = LoopbackServer::Start(testutil::Silent);
  Options options;
  options.max_per_source = 1;
  auto [node, err] = StartNode(options);
  ASSERT_FALSE(err) << err.Message();
  const std::string addr = node->Addr().String();
  std::vector<std::unique_ptr<base::TcpConn>> held;
  for (int i = 1; i <= kSourcesPerBlock; ++i) {
    auto [conn, derr] = KeyedFrom("127.0.0." + std::to_string(i), addr, target->Address());
    ASSERT_FALSE(derr) << derr.Message();
    held.push_back(std::move(conn));
  }
  Node* running = node.get();  // a lambda may not capture a structured binding
  ASSERT_TRUE(WaitUntil([running] { return running->ActiveConnections() == kSourcesPerBlock; }));

  auto [refused, rerr] = KeyedFrom("127.0.0.200", addr, target->Address());
  EXPECT_TRUE(rerr);
  EXPECT_FALSE(rerr.Is(base::ErrDeadlineExceeded)) << "not closed at once";
  EXPECT_TRUE(WaitUntil([&] { return log.Count({"from 127.0.0.0/24 being served"}) == 1; }));

  auto [other, oerr] = KeyedFrom("127.0.1.1", addr, target->Address());
  ASSERT_FALSE(oerr) << oerr.Message();
  EXPECT_TRUE(
      WaitUntil([running] { return running->ActiveConnections() == kSourcesPerBlock + 1; }));
}

// Entry and exit on one node put a session id in service twice; a third
// use at once, in whatever case, is refused with its text, since the client
// has the key. Each use takes another route: one already seen would be
// refused as a replay.
TEST(NodeLimits, ASessionIdServesTwiceAtOnce) {
  auto target = LoopbackServer::Start(testutil::Silent);
  auto other_target = LoopbackServer::Start(testutil::Silent);
  auto [node, err] = StartNode(Options{});
  ASSERT_FALSE(err) << err.Message();
  const std::string addr = node->Addr().String();
  const std::string session = base::NewUUIDv4();
  std::string upper = session;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto [both, berr] = DialThrough({addr, addr, target->Address()}, target->Address(), session);
  ASSERT_FALSE(berr) << berr.Message();
  for (const std::string& id : {session, upper}) {
    SCOPED_TRACE(id);
    auto [third, terr] = DialThrough({addr, other_target->Address()}, other_target->Address(), id);
    EXPECT_NE(terr.Message().find("in service 2 times already-code:1-3"), std::string::npos)
        << terr.Message();
    // The second try is another route, not a replay of the first.
    other_target = LoopbackServer::Start(testutil::Silent);
  }
  // Once the relay is over, the id is free again.
  ASSERT_FALSE(both->Close());
  Node* running = node.get();
  ASSERT_TRUE(WaitUntil([running] { return running->ActiveConnections() == 0; }));
  auto [again, aerr] = DialThrough({addr, other_target->Address()}, other_target->Address(), upper);
  EXPECT_FALSE(aerr) << aerr.Message();
}

// Out of descriptors, a keyed client is refused with the reason and a
// warning, not dropped unanswered, and the node goes on serving once
// descriptors come free.
TEST(NodeLimits, NoDescriptorForTheOnwardDialRefusesTheClientNotTheNode) {
  base::testutil::LogCapture log(base::Now);
  auto [node, err] = StartNode(Options{});
  ASSERT_FALSE(err) << err.Message();
  auto echo = LoopbackServer::Start(testutil::EchoAfterEof);
  RawClient client(node->Addr().String());
  Node* running = node.get();
  ASSERT_TRUE(WaitUntil([running] { return running->Strangers() == 1; }));

  // Every descriptor the process may have is taken, gaps included, so the
  // node's next socket fails whichever number it would get.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(CountOpenFds() + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  const int open_errno = errno;
  client.Send(Request(base::NewUUIDv4(), "0;" + echo->Address(), echo->Address()));
  // The refusal is made before any descriptor comes free; the test reads
  // it only afterwards, since a sanitizer's checks may need one too.
  const bool refused = WaitUntil([&] {
    return log.Count({"level=warning", "refused, errCode:3", "too many open files"}) == 1;
  });
  for (int fd : filler) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(open_errno, EMFILE);
  EXPECT_TRUE(refused);

  const RawClient::Outcome out = client.Await(milliseconds(3000));
  ASSERT_TRUE(out.answered) << out.err.Message();
  EXPECT_EQ(out.resp.Code, tlv::TLVReplyFailed);
  EXPECT_EQ(out.resp.ErrCode, tlv::TLVReplyErrNexthop);
  EXPECT_NE(out.resp.ErrMsg.find("socket: too many open files"), std::string::npos)
      << out.resp.ErrMsg;
  auto [conn, derr] = DialThrough({node->Addr().String(), echo->Address()}, echo->Address());
  ASSERT_FALSE(derr) << derr.Message();
  EXPECT_EQ(EchoRoundTrip(*conn, "after"), "echo:after");
}

// A next node of the test's making: it takes the onward request, then
// answers as `answer` says, in the pieces it says.
struct NextNodeScript {
  const char* name;
  uint8_t code = tlv::TLVReplyOk;
  uint32_t err_code = tlv::TLVReplyNoErr;
  std::string message{};
  std::string after{};      // sent right behind the answer, in the same write
  size_t piece = 0;         // 0: the answer in one write, else pieces of this size
  bool answer = true;       // false: never answers
  bool cut_midway = false;  // closes after half the answer
  // When not empty: the answer's elements as they are, well formed or not,
  // in place of the answer made from the fields above.
  std::vector<tlv::testutil::TlvElement> elements{};
};

void PlayNextNode(base::TcpConn& conn, const NextNodeScript& script) {
  // The request is one packet; whatever of it has come is enough here.
  std::array<uint8_t, tlv::TlvMaxPktLen> buf;
  if (conn.Read(buf).err) return;
  if (!script.answer) {
    testutil::Silent(conn);
    return;
  }
  auto cipher = secure_connection::NewCipher(kKey).value;
  std::vector<uint8_t> bytes;
  if (script.elements.empty()) {
    auto [answer, err] = EncodeAnswer(*cipher, script.code, script.err_code, script.message);
    ASSERT_FALSE(err) << err.Message();
    bytes = std::move(answer);
  } else {
    bytes = tlv::testutil::TlvPacket(tlv::TypeGAResp, script.elements);
    cipher->Encode(bytes);
  }
  if (script.cut_midway) {
    (void)conn.Write(std::span(bytes).first(bytes.size() / 2));
    return;
  }
  bytes.insert(bytes.end(), script.after.begin(), script.after.end());
  const size_t piece = script.piece == 0 ? bytes.size() : script.piece;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    if (conn.Write(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at))).err) return;
    if (script.piece != 0) std::this_thread::sleep_for(milliseconds(2));
  }
  // The relay from here on: what the client sends comes back.
  std::string rest;
  (void)base::ReadAll(conn, rest);
  (void)base::WriteString(conn, "echo:" + rest);
}

// The node's own onward handshake, driven by its loop: answers that come
// whole, in pieces or with the application's first bytes right behind
// them, refusals further on and next nodes that fail midway or never
// answer all reach the client as the blocking dialer would report them.
TEST(NodeOnward, TheNextNodesAnswerReachesTheClientHoweverItArrives) {
  base::testutil::LogCapture log(base::Now);
  auto [node, err] = StartNode(Options{});
  ASSERT_FALSE(err) << err.Message();
  const NextNodeScript scripts[] = {
      {.name = "whole"},
      {.name = "a byte at a time", .piece = 1},
      {.name = "coalesced with early bytes", .after = "early bytes"},
      {.name = "in pieces with early bytes", .after = "early", .piece = 5},
      {.name = "refused further on as blocked",
       .code = tlv::TLVReplyFailed,
       .err_code = tlv::TLVReplyErrBlacklist,
       .message = "far away"},
      {.name = "refused further on",
       .code = tlv::TLVReplyFailed,
       .err_code = 9,
       .message = "no route"},
      {.name = "cut midway", .cut_midway = true},
  };
  struct Want {
    uint32_t err_code;  // TLVReplyNoErr: established
    std::string message_part;
  };
  const Want wants[] = {
      {tlv::TLVReplyNoErr, ""},
      {tlv::TLVReplyNoErr, ""},
      {tlv::TLVReplyNoErr, ""},
      {tlv::TLVReplyNoErr, ""},
      {tlv::TLVReplyErrBlacklist, "blacklist"},
      {tlv::TLVReplyErrNexthop, "no route-code:1-9"},
      {tlv::TLVReplyErrNexthop, "unexpected EOF"},
  };
  for (size_t i = 0; i < std::size(scripts); ++i) {
    const NextNodeScript& script = scripts[i];
    SCOPED_TRACE(script.name);
    auto next =
        LoopbackServer::Start([&script](base::TcpConn& conn) { PlayNextNode(conn, script); });
    const std::string dst = "127.0.0.1:9";  // the next node's to reach, never dialed here
    RawClient client(node->Addr().String());
    const std::string session = base::NewUUIDv4();
    client.Send(Request(session, "0;" + next->Address() + ";" + dst, dst));
    const RawClient::Outcome out = client.Await();
    ASSERT_TRUE(out.answered) << out.err.Message();
    EXPECT_EQ(out.resp.ErrCode, wants[i].err_code) << out.resp.ErrMsg;
    if (wants[i].err_code != tlv::TLVReplyNoErr) {
      EXPECT_EQ(out.resp.Code, tlv::TLVReplyFailed);
      EXPECT_NE(out.resp.ErrMsg.find(wants[i].message_part), std::string::npos) << out.resp.ErrMsg;
      continue;
    }
    EXPECT_EQ(out.resp.Code, tlv::TLVReplyOk);
    // The next node's early bytes come first, untransformed, then the
    // relay carries both ways.
    std::string early(script.after.size(), '\0');
    ASSERT_FALSE(base::ReadFull(client.conn(),
                                std::span(reinterpret_cast<uint8_t*>(early.data()), early.size()))
                     .err);
    EXPECT_EQ(early, script.after);
    const std::string back = EchoRoundTrip(client.conn(), "relayed");
    EXPECT_EQ(back, "echo:relayed");
    // The outcome line counts the early bytes as relayed down.
    const std::string counts = base::Sprintf("up:7, down:%d,", script.after.size() + back.size());
    EXPECT_TRUE(WaitUntil([&] {
      return log.Count({"[" + session + "]", "done,", counts}) == 1;
    })) << counts;
  }
  Node* running = node.get();
  EXPECT_TRUE(WaitUntil([running] { return running->ActiveConnections() == 0; }));
}

// What is wrong with a next node's answer reaches the client, and the node's
// log only in its refusal lines, which are summarised: never in lines of
// its own for each request, which a client with the key could make the
// node write at its request rate through a next hop it runs.
TEST(NodeOnward, AnAnswerFurtherOnIsJudgedWithoutALogLineOfItsOwn) {
  using tlv::testutil::TlvElement;
  using tlv::testutil::U32Bytes;
  base::testutil::LogCapture log(base::Now);
  auto [node, err] = StartNode(Options{});
  ASSERT_FALSE(err) << err.Message();
  const TlvElement ok_code{tlv::TypeGARespCode, {tlv::TLVReplyOk}};
  struct Case {
    NextNodeScript script;
    std::string refusal_part;  // empty: the path is established
  };
  const Case cases[] = {
      {{.name = "no result code", .elements = {{tlv::TypeGARespErrCode, U32Bytes(0)}}},
       "no TypeGARespCode tlv pair"},
      {{.name = "empty result code",
        .elements = {{tlv::TypeGARespCode, {}}, {tlv::TypeGARespErrCode, U32Bytes(0)}}},
       "tlv_response_code_invalid_len"},
      {{.name = "3-byte error code", .elements = {ok_code, {tlv::TypeGARespErrCode, {0, 0, 0}}}},
       "tlv_response_errcode_invalid_len"},
      {{.name = "success without an error code", .elements = {ok_code}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.name);
    auto next = LoopbackServer::Start([&c](base::TcpConn& conn) { PlayNextNode(conn, c.script); });
    const std::string dst = "127.0.0.1:9";  // the next node's to reach, never dialed here
    for (int i = 0; i < 3; ++i) {
      RawClient client(node->Addr().String());
      client.Send(Request(base::NewUUIDv4(), "0;" + next->Address() + ";" + dst, dst));
      const RawClient::Outcome out = client.Await();
      ASSERT_TRUE(out.answered) << out.err.Message();
      if (c.refusal_part.empty()) {
        EXPECT_EQ(out.resp.Code, tlv::TLVReplyOk) << out.resp.ErrMsg;
        EXPECT_EQ(EchoRoundTrip(client.conn(), "relayed"), "echo:relayed");
        continue;
      }
      EXPECT_EQ(out.resp.ErrCode, tlv::TLVReplyErrNexthop);
      EXPECT_NE(out.resp.ErrMsg.find(c.refusal_part), std::string::npos) << out.resp.ErrMsg;
    }
  }
  Node* running = node.get();
  EXPECT_TRUE(WaitUntil([running] { return running->ActiveConnections() == 0; }));
  EXPECT_EQ(log.Count({"level=error"}), 0);
  EXPECT_GE(log.Count({"level=warning", "refused", "no TypeGARespCode tlv pair"}), 1);
}

// A next node that never answers is given up at the handshake's limit
// with the words of a read that ran out of time.
TEST(NodeOnward, ASilentNextNodeTimesOut) {
  auto [node, err] = StartNode(Options{});
  ASSERT_FALSE(err) << err.Message();
  const NextNodeScript silent{.name = "silent", .answer = false};
  auto next = LoopbackServer::Start([&silent](base::TcpConn& conn) { PlayNextNode(conn, silent); });
  RawClient client(node->Addr().String());
  client.Send(Request(base::NewUUIDv4(), "0;" + next->Address() + ";127.0.0.1:9", "127.0.0.1:9"));
  const RawClient::Outcome out = client.Await(proxy::kHandshakeTimeout + milliseconds(5000));
  ASSERT_TRUE(out.answered) << out.err.Message();
  EXPECT_EQ(out.resp.ErrCode, tlv::TLVReplyErrNexthop);
  EXPECT_NE(out.resp.ErrMsg.find("read tcp 127.0.0.1:"), std::string::npos) << out.resp.ErrMsg;
  EXPECT_NE(out.resp.ErrMsg.find("->" + next->Address() + ": i/o timeout"), std::string::npos)
      << out.resp.ErrMsg;
}

// A listener whose accept queue is full: the kernel drops further SYNs,
// so a connect to it neither succeeds nor fails until its limit.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 0), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // Fill the queue until a connect no longer completes at once.
    for (int i = 0; i < 8; ++i) {
      base::DialOptions quick;
      quick.timeout = milliseconds(200);
      auto [conn, err] = base::DialTCP(address_, quick);
      if (err) break;
      fillers_.push_back(std::move(conn));
    }
  }
  ~FullBacklog() { close(listener_); }
  const std::string& Address() const { return address_; }

 private:
  int listener_ = -1;
  std::string address_;
  std::vector<std::unique_ptr<base::TcpConn>> fillers_;
};

// A destination that does not take the connection is given up at the
// dial limit; a stopping node ends such dials at once.
TEST(NodeDial, AnUnansweredDialEndsAtItsLimitOrAtTheStop) {
  FullBacklog hole;
  {
    Options options;
    options.dial_timeout = milliseconds(300);
    auto [node, err] = StartNode(options);
    ASSERT_FALSE(err) << err.Message();
    RawClient client(node->Addr().String());
    client.Send(Request(base::NewUUIDv4(), "0;" + hole.Address(), hole.Address()));
    const RawClient::Outcome out = client.Await();
    ASSERT_TRUE(out.answered) << out.err.Message();
    EXPECT_EQ(out.resp.ErrCode, tlv::TLVReplyErrNexthop);
    EXPECT_EQ(out.resp.ErrMsg, "dial tcp " + hole.Address() + ": i/o timeout");
  }
  Options options;
  options.dial_timeout = milliseconds(20000);
  auto [node, err] = StartNode(options);
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(node->Addr().String()));
    clients.back()->Send(Request(base::NewUUIDv4(), "0;" + hole.Address(), hole.Address()));
  }
  Node* running = node.get();
  ASSERT_TRUE(WaitUntil([running] { return running->ActiveConnections() == 3; }));
  const auto start = std::chrono::steady_clock::now();
  node->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(node->ActiveConnections(), 0);
  for (auto& client : clients) {
    const RawClient::Outcome out = client->Await(milliseconds(3000));
    EXPECT_FALSE(out.answered);
    EXPECT_FALSE(out.err.Is(base::ErrDeadlineExceeded)) << out.err.Message();
  }
}

// A route that fails at its far end fails with the far node's reason:
// each node answers before the one in front of it stops waiting, so the
// reason comes back through every node in time for a client that waits
// as the probe does, instead of the first node being blamed for it.
TEST(NodeDial, TheFarEndsReasonComesBackThroughEveryNode) {
  FullBacklog hole;
  auto [entry, entry_err] = StartNode(Options{});
  ASSERT_FALSE(entry_err) << entry_err.Message();
  auto [exit, exit_err] = StartNode(Options{});
  ASSERT_FALSE(exit_err) << exit_err.Message();
  const std::string reason = "dial tcp " + hole.Address() + ": i/o timeout-code:1-3";
  struct Case {
    const char* name;
    std::vector<std::string> hops;
    std::string expected;
  };
  const Case cases[] = {
      {"two nodes",
       {entry->Addr().String(), exit->Addr().String(), hole.Address()},
       reason + "-code:1-3"},
      {"one node as its own next hop",
       {entry->Addr().String(), entry->Addr().String(), hole.Address()},
       reason + "-code:1-3"},
      {"three nodes",
       {entry->Addr().String(), exit->Addr().String(), entry->Addr().String(), hole.Address()},
       reason + "-code:1-3-code:1-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [conn, err] = DialThrough(c.hops, hole.Address());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.expected);
  }
}

// A client may take its time to send its request (the request limit is
// 3 s), and then gets the whole time to answer it: late is not failed.
TEST(NodeDial, ARequestSentLateIsServedInFull) {
  auto echo = LoopbackServer::Start(testutil::EchoAfterEof);
  auto [node, err] = StartNode(Options{});
  ASSERT_FALSE(err) << err.Message();
  const std::string addr = node->Addr().String();
  const struct {
    const char* name;
    std::string nexthops;
  } cases[] = {
      {"destination next", "0;" + echo->Address()},
      {"through the node once more", "0;" + addr + ";" + echo->Address()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(addr);
    // Past the first node's limit for answering, had it run from the accept.
    std::this_thread::sleep_for(AnswerWithin(1) + milliseconds(200));
    client.Send(Request(base::NewUUIDv4(), c.nexthops, echo->Address()));
    const RawClient::Outcome out = client.Await();
    ASSERT_TRUE(out.answered) << out.err.Message();
    EXPECT_EQ(out.resp.Code, tlv::TLVReplyOk) << out.resp.ErrMsg;
  }
}

// With several loops, every client is served whole from accept to relay,
// and the counts the limits use come back to zero. The kernel picks the
// loop that takes each connection, so which loops served is not checked.
TEST(NodeLoops, ClientsOfSeveralLoopsAreServedWhole) {
  auto echo = LoopbackServer::Start(testutil::EchoAfterEof);
  Options options;
  options.loops = 3;
  // Every client comes from 127.0.0.1, and those through the node twice
  // take two places: room for all at once.
  options.max_per_source = 64;
  auto [node, err] = StartNode(options);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(node->Loops(), 3u);
  const std::string addr = node->Addr().String();
  constexpr int kClients = 24;
  std::vector<std::string> got(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      // Every other client goes through the node twice, as entry and exit.
      std::vector<std::string> hops = {addr};
      if (i % 2 == 1) hops.push_back(addr);
      hops.push_back(echo->Address());
      auto [conn, derr] = DialThrough(hops, echo->Address());
      if (derr) {
        got[i] = derr.Message();
        return;
      }
      got[i] = EchoRoundTrip(*conn, "client " + std::to_string(i));
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(got[i], "echo:client " + std::to_string(i));
  Node* running = node.get();
  EXPECT_TRUE(WaitUntil([running] { return running->ActiveConnections() == 0; }));
  EXPECT_EQ(node->Relaying(), 0u);
}

// A round held up between taking its events and judging its timers (here
// by a slow lookup; in life a stopped or starved process) must not judge a
// dial that completed meanwhile as one that ran out of time.
TEST(NodeLoops, ARoundHeldUpTimesOutNothingThatCompletedMeanwhile) {
  auto echo = LoopbackServer::Start(testutil::EchoAfterEof);
  const std::string port = echo->Address().substr(echo->Address().rfind(':') + 1);
  Options options;
  options.loops = 1;
  // Longer than a destination's answer may take.
  options.resolve = [](const std::string&,
                       base::MonoTime) -> base::Result<std::vector<base::SockAddr>> {
    std::this_thread::sleep_for(milliseconds(2600));
    return {{base::testutil::IpAddr("127.0.0.1", 0)}, base::Error()};
  };
  auto [node, err] = StartNode(options);
  ASSERT_FALSE(err) << err.Message();
  const std::string addr = node->Addr().String();
  Node* running = node.get();
  RawClient dialing(addr);
  RawClient holding(addr);
  ASSERT_TRUE(WaitUntil([running] { return running->Strangers() == 2; }));
  // The first lookup holds the loop while both requests come, so that the
  // next round takes them together: the dial starts, and its connect
  // completes while the second lookup holds that round up past the dial's
  // limit.
  RawClient first(addr);
  first.Send(Request(base::NewUUIDv4(), "0;slow.test:" + port, "slow.test:" + port));
  std::this_thread::sleep_for(milliseconds(300));
  dialing.Send(Request(base::NewUUIDv4(), "0;" + echo->Address(), echo->Address()));
  holding.Send(Request(base::NewUUIDv4(), "0;slow.test:" + port, "slow.test:" + port));
  const RawClient::Outcome out = dialing.Await(milliseconds(10000));
  ASSERT_TRUE(out.answered) << out.err.Message();
  EXPECT_EQ(out.resp.Code, tlv::TLVReplyOk) << out.resp.ErrMsg;
  EXPECT_EQ(EchoRoundTrip(dialing.conn(), "held up"), "echo:held up");
}

TEST(NodeStart, RefusesUnusableSettings) {
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    std::string message_part;
  };
  const Case cases[] = {
      {"no connections allowed", [](Options& o) { o.max_connections = 0; }, "at least 1"},
      {"zero idle limit", [](Options& o) { o.idle_timeout = milliseconds(0); }, "positive"},
      {"address without port", [](Options& o) { o.listen = "127.0.0.1"; }, "missing port"},
      {"beyond loopback without an allow list", [](Options& o) { o.listen = "0.0.0.0:0"; },
       "not a loopback address"},
      {"no place per source", [](Options& o) { o.max_per_source = 0; }, "at least 1"},
      {"no room for strangers", [](Options& o) { o.max_strangers = 0; }, "at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy::SetHandshakeKey(kKey);
    Options options;
    options.listen = "127.0.0.1:0";
    c.change(options);
    auto [node, err] = Node::Start(options);
    EXPECT_EQ(node, nullptr);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.message_part), std::string::npos) << err.Message();
  }
}

TEST(EncodeAnswer, CutsLongMessages) {
  // A message quoting a long request must still fit the client's buffer.
  auto peer = LoopbackServer::Start([](base::TcpConn& conn) {
    auto cipher = secure_connection::NewCipher(kKey).value;
    auto [bytes, err] = EncodeAnswer(*cipher, tlv::TLVReplyFailed, 7, std::string(20000, 'm'));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(conn.Write(bytes).err);
  });
  RawClient client(peer->Address());
  const RawClient::Outcome out = client.Await();
  ASSERT_TRUE(out.answered) << out.err.Message();
  EXPECT_EQ(out.resp.ErrCode, 7u);
  EXPECT_EQ(out.resp.ErrMsg, std::string(kMaxAnswerMessage, 'm'));
}

}  // namespace
}  // namespace speedup_node
