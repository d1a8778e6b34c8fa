// End-to-end runs of the built speedup_node serving the built speedup_probe,
// both as child processes, in front of HTTP peers on loopback: what the
// probe reports through a real node, what a client without the key gets
// out of it, where the node refuses to relay, and how it starts, refuses
// to start and stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "L1_proxy/pkg/proxy/handshake_key.h"
#include "L1_proxy/pkg/proxy/proxy_path.h"
#include "base/context.h"
#include "base/tcp.h"
#include "base/testing/loopback.h"
#include "base/uuid.h"
#include "secure_connection/cipher.h"
#include "speedup_version.h"
#include "tests/support/log_lines.h"
#include "tests/support/node_process.h"
#include "tests/support/process.h"
#include "tlv/testing/tlv_bytes.h"
#include "tlv/tlv.h"
#include "tool/speedup_node/testing/peers.h"
#include "tool/speedup_node/testing/wait_until.h"

namespace {

using base::testutil::LoopbackServer;
using e2e::NodeLaunch;
using e2e::NodeProcess;
using speedup_node::testutil::WaitUntil;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;
using tlv::testutil::kOkResponse;
using tlv::testutil::TextBytes;
using tlv::testutil::TlvPacket;

const std::string kKey = "e2e-Node-Key-0123456789";
constexpr const char* kKeyVariable = "SPEEDUP_HANDSHAKE_KEY";

struct Probe {
  e2e::ProcessResult result;
  std::vector<e2e::LogLine> log;
};

Probe RunProbe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {SPEEDUP_PROBE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  Probe probe;
  probe.result = e2e::RunProcess(argv, {{kKeyVariable, kKey}}, std::chrono::seconds(30));
  probe.log = e2e::ParseLogLines(probe.result.err);
  return probe;
}

int CountMessages(const std::vector<e2e::LogLine>& log, const std::string& part) {
  int n = 0;
  for (const e2e::LogLine& line : log) n += line.msg().find(part) != std::string::npos ? 1 : 0;
  return n;
}

// The probe's one error line, for a run of a single failing probe.
std::string FailureOf(const Probe& probe) {
  const std::vector<e2e::LogLine> errors = e2e::AtLevel(probe.log, "error");
  return errors.size() == 1 ? errors[0].msg() : "(" + probe.result.err + ")";
}

std::unique_ptr<NodeProcess> StartNode(std::vector<std::string> args) {
  NodeLaunch launch;
  launch.args = {"-listen", "127.0.0.1:0"};
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  launch.key = kKey;
  return std::make_unique<NodeProcess>(SPEEDUP_NODE_BIN, launch);
}

std::string PortOf(const std::string& addr) {
  return addr.substr(addr.rfind(':') + 1);
}

// Everything the node sends on a connection until it closes it (or 5 s
// pass), as it comes off the wire.
std::vector<uint8_t> DrainRaw(base::Conn& conn) {
  EXPECT_FALSE(conn.SetReadDeadline(base::Now() + std::chrono::seconds(5)));
  std::string all;
  (void)base::ReadAll(conn, all);  // how it ended does not matter here
  return std::vector<uint8_t>(all.begin(), all.end());
}

// A node child in front of an HTTP peer, refusing one other destination.
// The node serves as both entry and exit, as with the probe's defaults.
class NodeWithProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    http_ = LoopbackServer::Start(speedup_node::testutil::HttpHello);
    blocked_ = LoopbackServer::Start(speedup_node::testutil::HttpHello);
    node_ = StartNode(NodeArgs());
    addr_ = node_->WaitAddress();
    ASSERT_NE(addr_, "") << node_->Output();
  }

  virtual std::vector<std::string> NodeArgs() { return {"-block", blocked_->Address()}; }

  // Stops the node as an operator would and checks how it went.
  void TearDown() override {
    if (!node_) return;
    EXPECT_EQ(node_->Stop(SIGTERM), 0) << node_->Output();
    EXPECT_THAT(node_->Output(), Not(HasSubstr(kKey)));
  }

  Probe ProbeTo(const std::string& target, int t) {
    return RunProbe(
        {"-on", addr_, "-off", addr_, "-l2pop", target, "-t", std::to_string(t), "-ioCopy"});
  }

  std::unique_ptr<LoopbackServer> http_, blocked_;
  std::unique_ptr<NodeProcess> node_;
  std::string addr_;
};

TEST_F(NodeWithProbe, EveryProbeSucceedsAndCarriesTheHttpExchange) {
  const Probe probe = ProbeTo(http_->Address(), 2);
  ASSERT_EQ(probe.result.exit_status, 0) << probe.result.err;
  EXPECT_THAT(probe.result.out, HasSubstr("    3 probes sent.\n    3 successful, 0 failed.\n"));
  EXPECT_THAT(probe.result.out, HasSubstr("Approximate dial times"));
  EXPECT_EQ(CountMessages(probe.log, std::string("response:HTTP/1.0 200 OK")), 3)
      << probe.result.err;
  EXPECT_EQ(CountMessages(probe.log, speedup_node::testutil::kHelloBody), 3);
  EXPECT_EQ(http_->Accepted(), 3);

  // Each probe passed the node twice (entry, then exit), and every pass
  // ends in one outcome line once the relay is over.
  std::vector<e2e::LogLine> node_log;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    node_log = e2e::ParseLogLines(node_->Output());
  } while (CountMessages(node_log, " done, hops:") < 6 && std::chrono::steady_clock::now() < end);
  EXPECT_EQ(CountMessages(node_log, " done, hops:2"), 3) << node_->Output();
  EXPECT_EQ(CountMessages(node_log, " done, hops:1"), 3) << node_->Output();
}

// A target that speaks first: its greeting follows each node's handshake
// answer through the relay, often in the same read as the answer. It must
// reach the probe whole and before the answer to the probe's request,
// through both nodes (the entry node's relay takes it from a connection
// that read the exit node's answer) and the probe's own dial.
TEST_F(NodeWithProbe, ATargetThatSpeaksFirstIsHeardWhole) {
  const std::string greeting = "220 target ready\r\n" + std::string(700, 'g') + "\r\n";
  auto target = LoopbackServer::Start([&greeting](base::TcpConn& conn) {
    if (base::WriteString(conn, greeting).err) return;
    std::string request(18, '\0');
    if (base::ReadFull(conn, std::span(reinterpret_cast<uint8_t*>(request.data()), request.size()))
            .err) {
      return;
    }
    (void)base::WriteString(conn, "HTTP/1.0 200 OK\r\n\r\nhi");
  });
  const Probe probe = ProbeTo(target->Address(), 4);
  ASSERT_EQ(probe.result.exit_status, 0) << probe.result.err;
  EXPECT_THAT(probe.result.out, HasSubstr("    5 probes sent.\n    5 successful, 0 failed.\n"));
  EXPECT_EQ(CountMessages(probe.log, "response:" + greeting + "HTTP/1.0 200 OK\r\n\r\nhi"), 5)
      << probe.result.err;
}

TEST_F(NodeWithProbe, FailedOnwardDialsAndRefusalsReachTheProbe) {
  struct Case {
    const char* name;
    std::string target;
    std::string failure;  // the probe's error line
  };
  const Case cases[] = {
      {"unreachable destination", base::testutil::ClosedAddress(), "connection refused-code:1-3"},
      {"blocked destination", blocked_->Address(), "DialTcpWithOnePath failed: blacklist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Probe probe = ProbeTo(c.target, 0);
    ASSERT_EQ(probe.result.exit_status, 0) << probe.result.err;
    EXPECT_THAT(probe.result.out, HasSubstr("    1 probes sent.\n    0 successful, 1 failed.\n"));
    EXPECT_THAT(probe.result.out, Not(HasSubstr("Approximate")));
    const std::string line = FailureOf(probe);
    EXPECT_THAT(line, HasSubstr("DialTcpWithOnePath failed: "));
    EXPECT_THAT(line, HasSubstr(c.failure));
  }
  EXPECT_EQ(blocked_->Accepted(), 0);
}

// A node is nobody's destination, however it is spelled; the default path
// still runs entry and exit through it.
TEST_F(NodeWithProbe, TheNodeItselfIsNoDestinationButStillBothHops) {
  const std::string port = PortOf(addr_);
  struct Case {
    std::string target;
    std::string failure;
  };
  const Case cases[] = {
      {addr_, "is this node, which is no destination-code:1-3"},
      {"localhost:" + port, "is this node, which is no destination-code:1-3"},
      {"127.0.0.1:0" + port, "is this node, which is no destination-code:1-3"},
      {"[::ffff:127.0.0.1]:" + port, "is this node, which is no destination-code:1-3"},
      {":" + port, "names no host"},
      {"0.0.0.0:" + port, "names no host"},
      {"[::]:" + port, "names no host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Probe probe = ProbeTo(c.target, 0);
    EXPECT_THAT(probe.result.out, HasSubstr("0 successful, 1 failed."));
    EXPECT_THAT(FailureOf(probe), HasSubstr(c.failure));
  }
  // Only the probes themselves reached the node: no refused request was
  // relayed back into it.
  const std::string log = node_->Output();
  EXPECT_THAT(log, Not(HasSubstr(" done, hops:")));
  const Probe good = ProbeTo(http_->Address(), 0);
  EXPECT_THAT(good.result.out, HasSubstr("1 successful, 0 failed."));
}

// The block list names 127.0.0.1 and a port: every address of this
// machine is refused at that port.
TEST_F(NodeWithProbe, TheBlockListMatchesEverySpellingOfItsAddress) {
  const std::string port = PortOf(blocked_->Address());
  struct Case {
    std::string target;
    std::string failure;
  };
  const Case cases[] = {
      {blocked_->Address(), "DialTcpWithOnePath failed: blacklist"},
      {"localhost:" + port, "DialTcpWithOnePath failed: blacklist"},
      {"127.0.0.1:0" + port, "DialTcpWithOnePath failed: blacklist"},
      {"[::ffff:127.0.0.1]:" + port, "DialTcpWithOnePath failed: blacklist"},
      // Other addresses of this machine, which a service on a wildcard
      // address would answer on.
      {"127.0.0.2:" + port, "DialTcpWithOnePath failed: blacklist"},
      {"[::ffff:127.9.9.9]:" + port, "DialTcpWithOnePath failed: blacklist"},
      {"127.255.255.254:" + port, "DialTcpWithOnePath failed: blacklist"},
      {"[::1]:" + port, "DialTcpWithOnePath failed: blacklist"},
      {":" + port, "names no host"},
      {"0.0.0.0:" + port, "names no host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Probe probe = ProbeTo(c.target, 0);
    EXPECT_THAT(probe.result.out, HasSubstr("0 successful, 1 failed."));
    EXPECT_THAT(FailureOf(probe), HasSubstr(c.failure));
  }
  // A NUL in the name, which the probe's command line cannot carry: the
  // request is not of the probe's shape, so it is refused without text.
  auto [conn, err] = base::DialTCP(addr_);
  ASSERT_FALSE(err) << err.Message();
  std::vector<uint8_t> request =
      TlvPacket(tlv::AddrPackTagV2,
                {{tlv::AddrSessionId, TextBytes(base::NewUUIDv4())},
                 {tlv::AddrNexthop, TextBytes("0;" + blocked_->Address())},
                 {tlv::AddrDomain, TextBytes(std::string("127.0.0.1\0evil:", 15) + port)}});
  secure_connection::NewCipher(kKey).value->Encode(request);
  ASSERT_FALSE(conn->Write(request).err);
  std::vector<uint8_t> answer = DrainRaw(*conn);
  ASSERT_EQ(answer.size(), 29u);
  secure_connection::NewCipher(kKey).value->Decode(answer);
  EXPECT_EQ(answer[12], tlv::TLVReplyFailed);
  EXPECT_EQ(answer[22], tlv::TLVReplyErrDecode);
  EXPECT_EQ(blocked_->Accepted(), 0);
}

// A client that never saw the key: whatever short input it sends, the node
// answers with at most a success's length of bytes (so at most that much
// keystream can be recovered by guessing the plain text), and nothing it
// can build from that keystream gets a relay.
TEST_F(NodeWithProbe, AClientWithoutTheKeyLearnsNoMoreThanOneAnswerAndGetsNoRelay) {
  std::vector<std::vector<uint8_t>> inputs = {
      std::vector<uint8_t>(6, 0),     {0x00},
      std::vector<uint8_t>(5, 0xff),  std::vector<uint8_t>(29, 0),
      std::vector<uint8_t>(64, 0x41),
  };
  std::vector<uint8_t> noise(300);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 151 + 7);
  inputs.push_back(noise);

  const std::vector<uint8_t> keystream = [] {
    std::vector<uint8_t> zeros(64, 0);
    secure_connection::NewCipher(kKey).value->Encode(zeros);
    return zeros;
  }();
  // Every input at once: those that leave the node waiting for more bytes
  // end at its request limit, not one after the other.
  std::vector<std::unique_ptr<base::TcpConn>> conns;
  for (const auto& input : inputs) {
    auto [conn, err] = base::DialTCP(addr_);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(conn->Write(input).err);
    conns.push_back(std::move(conn));
  }
  size_t longest = 0;
  std::vector<uint8_t> recovered;
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    const std::vector<uint8_t> answer = DrainRaw(*conns[i]);
    EXPECT_LE(answer.size(), kOkResponse.size());
    if (answer.size() > longest) {
      longest = answer.size();
      // What an attacker guessing a refusal's plain text gets: the
      // keystream, byte for byte, and not one byte more.
      std::vector<uint8_t> plain = kOkResponse;
      plain[12] = tlv::TLVReplyFailed;
      plain[22] = tlv::TLVReplyErrDecode;
      recovered.assign(answer.size(), 0);
      for (size_t k = 0; k < answer.size(); ++k) recovered[k] = answer[k] ^ plain[k];
      EXPECT_TRUE(std::equal(recovered.begin(), recovered.end(), keystream.begin()));
    }
  }
  ASSERT_EQ(longest, 29u) << "no input was answered";

  // The best forgery that keystream allows: a request as long as the
  // keystream known, claiming the smallest body it can; it is refused.
  const std::vector<uint8_t> smallest =
      TlvPacket(tlv::AddrPackTagV2, {{tlv::AddrSessionId, TextBytes(base::NewUUIDv4())},
                                     {tlv::AddrNexthop, TextBytes("0;" + http_->Address())},
                                     {tlv::AddrDomain, TextBytes(http_->Address())}});
  EXPECT_GT(smallest.size(), 2 * recovered.size());
  std::vector<uint8_t> forged(smallest.begin(), smallest.begin() + recovered.size());
  for (size_t k = 0; k < forged.size(); ++k) forged[k] ^= recovered[k];
  auto [conn, err] = base::DialTCP(addr_);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(conn->Write(forged).err);
  EXPECT_FALSE(conn->CloseWrite());
  EXPECT_LE(DrainRaw(*conn).size(), kOkResponse.size());

  EXPECT_EQ(http_->Accepted(), 0);
  const std::string log = node_->Output();
  EXPECT_THAT(log, HasSubstr("refused, its request not made with the key or malformed"));
  EXPECT_THAT(log, Not(HasSubstr(" done, hops:")));
}

// Only the HTTP peer's address is allowed; the node itself still serves as
// the exit hop.
class NodeWithAllowList : public NodeWithProbe {
 protected:
  std::vector<std::string> NodeArgs() override { return {"-allow", http_->Address()}; }
};

TEST_F(NodeWithAllowList, RelaysOnlyWhereAllowed) {
  const Probe good = ProbeTo(http_->Address(), 0);
  EXPECT_THAT(good.result.out, HasSubstr("1 successful, 0 failed.")) << good.result.err;
  const std::string other_port = PortOf(blocked_->Address());
  const std::string cases[] = {
      blocked_->Address(), "localhost:" + other_port, "[::ffff:127.0.0.1]:" + other_port,
      "[::1]:" + PortOf(http_->Address()),  // the allowed port, on another address
  };
  for (const std::string& target : cases) {
    SCOPED_TRACE(target);
    const Probe probe = ProbeTo(target, 0);
    EXPECT_THAT(probe.result.out, HasSubstr("0 successful, 1 failed."));
    EXPECT_THAT(FailureOf(probe), HasSubstr("is not in the allow list-code:1-3"));
  }
  EXPECT_EQ(blocked_->Accepted(), 0);
}

// A destination that keeps each connection open after the client's end
// of stream, and a node that lets one client address hold four
// connections. Each probe passes the node twice and its client closes at
// once, so the probes soon outnumber -per-source; a relay whose client
// has gone stays open for the destination, but no longer in the client's
// name, until the half-close limit cuts it.
class NodeWithHoldingTarget : public NodeWithProbe {
 protected:
  void SetUp() override {
    holding_ = LoopbackServer::Start(speedup_node::testutil::HoldAfterEof);
    NodeWithProbe::SetUp();
  }
  // Each probe holds two places (entry and exit on one node) until the
  // node's relay loop has seen its client end, which on a machine busy with
  // other tests can trail the next probes by several; room for five such
  // probes. Ten probes whose relays kept their places would need twenty.
  std::vector<std::string> NodeArgs() override {
    return {"-per-source", "12", "-half-close-idle", "1"};
  }
  std::unique_ptr<LoopbackServer> holding_;
};

TEST_F(NodeWithHoldingTarget, RelaysWhoseClientsHaveGoneNeitherRefuseNewOnesNorStay) {
  const Probe probe =
      RunProbe({"-on", addr_, "-off", addr_, "-l2pop", holding_->Address(), "-t", "9"});
  ASSERT_EQ(probe.result.exit_status, 0) << probe.result.err;
  EXPECT_THAT(probe.result.out, HasSubstr("    10 probes sent.\n    10 successful, 0 failed.\n"))
      << probe.result.err;
  // The destination's acceptor takes each connection up on its own
  // thread, which can trail a quick probe run by several connections.
  WaitUntil([&] { return holding_->Accepted() >= 10; });
  EXPECT_EQ(holding_->Accepted(), 10);

  // The half-close limit cuts the relays whose clients have gone; the
  // destination hears the reset.
  EXPECT_TRUE(holding_->WaitServed(10, std::chrono::seconds(15)));
  const auto cut_lines = [&] {
    return CountMessages(e2e::ParseLogLines(node_->Output()),
                         "idle for 1000ms after the client's end");
  };
  WaitUntil([&] { return cut_lines() >= 10; }, std::chrono::seconds(5));
  EXPECT_GE(cut_lines(), 10) << node_->Output();
  EXPECT_THAT(node_->Output(), Not(HasSubstr("(-per-source)")));
}

// Each kind of refusal once, through the process: the option checks
// themselves are tested beside their code (options_test.cpp).
TEST(NodeBinary, RefusesToStartWithoutUsableSettings) {
  const std::string long_key(300, 'q');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> key;
    std::string message;
    std::vector<std::pair<int, rlim_t>> limits = {};
  };
  const Case cases[] = {
      {"key unset", {}, std::nullopt, "SPEEDUP_HANDSHAKE_KEY is not set"},
      {"key too long", {}, long_key, "holds 300 bytes"},
      {"no connections allowed", {"-max", "0"}, kKey, "-max must lie in"},
      {"an argument left over",
       {"127.0.0.1:17306"},
       kKey,
       "unexpected argument \"127.0.0.1:17306\""},
      {"beyond loopback without an allow list",
       {"-listen", "0.0.0.0:0"},
       kKey,
       "not a loopback address"},
      {"an allow list that means nothing", {"-allow", "10.0.0.0/33"}, kKey, "-allow: entry"},
      {"more connections than descriptors",
       {"-max", "256"},
       kKey,
       "RLIMIT_NOFILE",
       {{RLIMIT_NOFILE, 200}}},
      // 64 of the node's own, 4 for each of 2 loops, 2 for the connection,
      // 1 for the stranger, 2 for each of 2 x 64 pipes.
      {"pipes and strangers count as descriptors",
       {"-max", "1", "-strangers", "1", "-pipes", "64", "-loops", "2"},
       kKey,
       "-max 1 and -strangers 1 need 3 open descriptors, and the node itself with its loops and "
       "their pipes (-loops, -pipes) 328 more",
       {{RLIMIT_NOFILE, 200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeLaunch launch;
    launch.args = {"-listen", "127.0.0.1:0"};
    launch.args.insert(launch.args.end(), c.args.begin(), c.args.end());
    launch.key = c.key;
    launch.limits = c.limits;
    NodeProcess node(SPEEDUP_NODE_BIN, launch);
    EXPECT_EQ(node.Wait(), 2);
    const std::string out = node.Output();
    EXPECT_THAT(out, HasSubstr(c.message));
    EXPECT_THAT(out, Not(HasSubstr("listening on")));
    if (c.key && !c.key->empty()) {
      EXPECT_THAT(out, Not(HasSubstr(*c.key)));
    }
  }
}

TEST(NodeBinary, HelpAndVersion) {
  NodeLaunch launch;
  launch.args = {"-version"};
  NodeProcess version(SPEEDUP_NODE_BIN, launch);
  EXPECT_EQ(version.Wait(), 0);
  EXPECT_EQ(version.Output(), std::string("speedup_node ") + speedup::kSpeedupVersion + "\n");

  launch.args = {"-h"};
  NodeProcess help(SPEEDUP_NODE_BIN, launch);
  EXPECT_EQ(help.Wait(), 0);
  const std::string out = help.Output();
  EXPECT_THAT(out, HasSubstr("Usage of "));
  EXPECT_THAT(out, HasSubstr("-allow"));
  EXPECT_THAT(out, HasSubstr("-per-source"));
  EXPECT_THAT(out, HasSubstr("per client network (an IPv4 /24, an IPv6 /64)"));
  EXPECT_THAT(out, HasSubstr("refused as a replay; that stops verbatim replay only"));
  EXPECT_THAT(out, HasSubstr("SPEEDUP_HANDSHAKE_KEY"));
  EXPECT_THAT(out, HasSubstr("0  stopped by SIGINT, SIGTERM or SIGHUP"));
  EXPECT_THAT(out, HasSubstr("1  cannot listen"));
  EXPECT_THAT(out, HasSubstr("2  bad options, arguments left over"));
  EXPECT_THAT(out, HasSubstr("the handshake obfuscates, it does not authenticate"));
}

TEST(NodeBinary, CannotListenExitsOne) {
  auto taken = LoopbackServer::Start(speedup_node::testutil::Silent);
  auto node = StartNode({"-listen", taken->Address()});
  EXPECT_EQ(node->Wait(), 1) << node->Output();
  EXPECT_THAT(node->Output(), HasSubstr("cannot start on " + taken->Address()));
}

TEST(NodeBinary, StopsOnInterruptWithStatusZero) {
  auto node = StartNode({});
  ASSERT_NE(node->WaitAddress(), "") << node->Output();
  // The start-up line goes out through the node's log queue, which may
  // write it only after the address file is there.
  const std::string listening = "listening on " + node->WaitAddress();
  WaitUntil([&] { return node->Output().find(listening) != std::string::npos; });
  EXPECT_THAT(node->Output(), HasSubstr(listening));
  // A relay open at the stop is cut by it, and the log tells so after the
  // stop itself.
  auto silent = LoopbackServer::Start(speedup_node::testutil::Silent);
  proxy::SetHandshakeKey(kKey);
  proxy::DialPath path;
  path.PathNodes = {{"SpeedUpOn", "tlv", node->WaitAddress(), ""},
                    {"App", "tlv", silent->Address(), ""}};
  auto [relay, err] = path.GetConn(base::Context::Background(), "tcp", silent->Address());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(node->Stop(SIGINT), 0) << node->Output();
  const std::string out = node->Output();
  const size_t stopping = out.find("speedup_node stopping on signal 2");
  const size_t cut = out.find("relays cut by the stop: 1");
  const size_t stopped = out.find("speedup_node stopped");
  ASSERT_NE(stopping, std::string::npos) << out;
  ASSERT_NE(cut, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(stopping, cut) << out;
  EXPECT_LT(cut, stopped) << out;
}

}  // namespace
