// The built speedup_probe against entry nodes that misbehave in every way a
// handshake can go wrong: for each, the exact lines it logs, its report, its
// exit, how long it takes, and that it hangs up every connection it opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "L1_proxy/pkg/proxy/testing/ga_node.h"
#include "base/tcp.h"
#include "base/testing/loopback.h"
#include "tests/support/log_lines.h"
#include "tests/support/probe_run.h"
#include "tests/support/process.h"
#include "tests/support/valgrind_fds.h"
#include "tests/support/watched_node.h"
#include "tlv/testing/tlv_bytes.h"

namespace {

using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Part = e2e::WatchedNode::Part;
using std::chrono::milliseconds;

const std::string kKey = "0123456789abcdefghijkl";  // 22 characters, as deployed
// Only sent to the entry node as text; the probe never dials them.
const std::string kOff = "off.test:10300";
const std::string kApp = "app.test:80";
// The handshake's own limit once connected: no fast row may reach it.
constexpr milliseconds kHandshakeLimit{3000};

// Wire numbers, spelled out here so that a wrong constant in the tlv module
// cannot hide in both ends.
constexpr uint16_t kTypeGAReq = 25, kTypeGAResp = 128;
constexpr uint16_t kCode = 129, kErrCode = 130, kErrMsg = 131, kUnknownTag = 512;

std::vector<uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

std::vector<uint8_t> Answer(uint8_t code, uint32_t errCode, const std::string& msg,
                            uint16_t type = kTypeGAResp) {
  return tlv::testutil::TlvPacket(
      type, {{kCode, {code}}, {kErrCode, tlv::testutil::U32Bytes(errCode)}, {kErrMsg, Bytes(msg)}});
}

// A valid answer whose body is `body_length` bytes long: the padding is an
// element with a tag the probe must skip.
std::vector<uint8_t> PaddedAnswer(uint32_t body_length) {
  constexpr uint32_t kRest = 7 + 10 + 6 + 6;  // code, error code, message, padding header
  return tlv::testutil::TlvPacket(kTypeGAResp,
                                  {{kCode, {0}},
                                   {kUnknownTag, std::vector<uint8_t>(body_length - kRest, 0xA5)},
                                   {kErrCode, tlv::testutil::U32Bytes(0)},
                                   {kErrMsg, {}}});
}

// ---- What the node does once it has read the request -------------------------

Part Sends(std::vector<uint8_t> packet) {
  return [packet](base::TcpConn& conn, secure_connection::Cipher& cipher) {
    proxy::testutil::WriteEncrypted(conn, cipher, packet);
  };
}

void Nothing(base::TcpConn&, secure_connection::Cipher&) {}

// Ends only our sending side, so that the probe's own hang-up stays visible.
void HangsUp(base::TcpConn& conn, secure_connection::Cipher&) {
  EXPECT_FALSE(conn.CloseWrite());
}

void Resets(base::TcpConn& conn, secure_connection::Cipher&) {
  EXPECT_FALSE(conn.CloseReset());
}

void ThreeHeaderBytes(base::TcpConn& conn, secure_connection::Cipher& cipher) {
  std::vector<uint8_t> packet = Answer(0, 0, "");
  packet.resize(3);
  proxy::testutil::WriteEncrypted(conn, cipher, packet);
  EXPECT_FALSE(conn.CloseWrite());
}

// The accepted connection has no-delay on, so each byte leaves on its own.
void Drips(base::TcpConn& conn, secure_connection::Cipher& cipher) {
  std::vector<uint8_t> packet = Answer(0, 0, "");
  cipher.Encode(packet);
  for (const uint8_t& byte : packet) {
    if (conn.Write(std::span<const uint8_t>(&byte, 1)).err) return;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

// Bytes that look like a second answer: a reader that took more than one
// packet would swallow them.
const std::string kGarbage = std::string("\x00\x80\x00\x00\x00\x07garbage", 13);
const std::string kHttpAnswer = "HTTP/1.0 200 OK\r\n\r\nrelayed";

// Answers, then sends plain garbage in the same write, then plays the target:
// the garbage must reach the probe as the first bytes of the answer.
void AnswersWithGarbageThenRelays(base::TcpConn& conn, secure_connection::Cipher& cipher) {
  std::vector<uint8_t> bytes = Answer(0, 0, "");
  cipher.Encode(bytes);
  bytes.insert(bytes.end(), kGarbage.begin(), kGarbage.end());
  if (conn.Write(bytes).err) return;
  uint8_t request[18];
  if (base::ReadFull(conn, request).err) return;
  EXPECT_FALSE(base::WriteString(conn, kHttpAnswer).err);
  EXPECT_FALSE(conn.CloseWrite());
}

// ---- The table -------------------------------------------------------------------

// A line the probe must log. In `text`, {S} stands for the session id the
// node decrypted, {C} for the connection as "probe->node", {N} for any
// integer and {R} for any rate.
struct Line {
  std::string level = {};
  std::string text = {};
  bool alarm = false;
};

struct Row {
  std::string name = {};
  Part part = {};                 // empty: nothing listens at the entry node's address
  std::vector<Line> reader = {};  // the handshake reader's lines, before the dialer's
  std::string error = {};         // the dial error; empty when the dial succeeds
  bool warning = true;            // false when the dialer logs the failure at debug level
  int64_t t = 1;
  bool io_copy = false;
  bool node_closes = false;  // the part closes the connection itself
  milliseconds watch{1500};  // how long the node waits for the probe to hang up
  bool slow = false;         // the probe waits out its handshake limit
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

std::vector<Row> Rows() {
  return {
      {.name = "Refuses", .error = "dial tcp {ON}: connect: connection refused"},
      {.name = "AcceptsAndNeverAnswers",
       .part = Nothing,
       .error = "read tcp {C}: i/o timeout",
       .t = 0,
       .watch = milliseconds(6000),
       .slow = true},
      {.name = "ClosesBeforeAByte", .part = HangsUp, .error = "EOF"},
      {.name = "ClosesAfterThreeHeaderBytes", .part = ThreeHeaderBytes, .error = "unexpected EOF"},
      {.name = "ResetsAfterTheRequest",
       .part = Resets,
       .error = "read tcp {C}: connection reset by peer",
       .node_closes = true},
      {.name = "AnswersARequestPacket",
       .part = Sends(Answer(0, 0, "", kTypeGAReq)),
       .error = "ReadTlvPacket unknown tlvType:25 not expected 128"},
      {.name = "BodyLength0",
       .part = Sends(tlv::testutil::TlvPacket(kTypeGAResp, {})),
       .error = "buf is null or empty"},
      {.name = "BodyLength8192", .part = Sends(PaddedAnswer(8192))},
      {.name = "BodyLength8193",
       .part = Sends(PaddedAnswer(8193)),
       .error = "ReadTlvPacket len:8193 exceed buffer size: 8192"},
      {.name = "CodeOf0Bytes",
       .part = Sends(tlv::testutil::TlvPacket(
           kTypeGAResp, {{kCode, {}}, {kErrCode, tlv::testutil::U32Bytes(0)}, {kErrMsg, {}}})),
       .reader = {{"error", "[{S}] TypeGARespCode failed, len:0", true},
                  {"error",
                   "[{S}][GAResp] Decode failed, tlvMapLen:3, err:tlv_response_code_invalid_len"}},
       .error = "tlv_response_code_invalid_len"},
      {.name = "ErrCodeOf2Bytes",
       .part = Sends(tlv::testutil::TlvPacket(kTypeGAResp, {{kCode, {0}}, {kErrCode, {0, 0}}})),
       .reader = {{"error", "[{S}] TypeGARespErrCode failed, len:2", true},
                  {"error",
                   "[{S}][GAResp] Decode failed, tlvMapLen:2, "
                   "err:tlv_response_errcode_invalid_len"}},
       .error = "tlv_response_errcode_invalid_len"},
      {.name = "NoErrCode",
       .part = Sends(tlv::testutil::TlvPacket(kTypeGAResp, {{kCode, {0}}, {kErrMsg, {}}})),
       .reader = {{"error", "[{S}] no TypeGARespErrCode tlv pair, ok:false"}}},
      {.name = "Code1Blacklist",
       .part = Sends(Answer(1, 5, "refused")),
       .error = "blacklist",
       .warning = false},
      {.name = "Code1Err7", .part = Sends(Answer(1, 7, "M")), .error = "M-code:1-7"},
      {.name = "Code0Err5", .part = Sends(Answer(0, 5, "not for us"))},
      {.name = "DripsTheAnswer", .part = Drips},
      {.name = "GarbageAfterTheAnswerThenRelay",
       .part = AnswersWithGarbageThenRelays,
       .io_copy = true},
  };
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// True when `text` is `pattern` with {N} and {R} standing for numbers.
bool Matches(const std::string& text, const std::string& pattern) {
  size_t t = 0, p = 0;
  while (p < pattern.size()) {
    const bool integer = pattern.compare(p, 3, "{N}") == 0;
    if (integer || pattern.compare(p, 3, "{R}") == 0) {
      const std::string allowed = integer ? "-0123456789" : "-+.e0123456789";
      const size_t start = t;
      while (t < text.size() && allowed.find(text[t]) != std::string::npos) ++t;
      if (t == start) return false;
      p += 3;
      continue;
    }
    if (t >= text.size() || text[t] != pattern[p]) return false;
    ++t;
    ++p;
  }
  return t == text.size();
}

std::string PathRecord(const std::string& on) {
  return "{connId 0 [{SpeedUpOn tlv " + on + " } {SpeedUpOff tlv " + kOff + " } {App tlv " + kApp +
         " }] fwdif}";
}

// The lines one probe must log, in order.
std::vector<Line> ExpectedLines(const Row& row, const std::string& on,
                                const e2e::WatchedConnection* conn) {
  auto fill = [&](std::string text) {
    text = ReplaceAll(std::move(text), "{ON}", on);
    if (conn != nullptr) {
      text = ReplaceAll(std::move(text), "{S}", conn->request.session);
      text = ReplaceAll(std::move(text), "{C}", conn->probe_addr + "->" + conn->node_addr);
    }
    return text;
  };
  std::vector<Line> lines;
  for (const Line& line : row.reader) lines.push_back({line.level, fill(line.text), line.alarm});
  if (row.error.empty()) {
    lines.push_back({"info", "[vorrel][DialTcpWithOnePath] GetConn success by path[0]:@" + on +
                                 "@" + kOff + "@" + kApp + "@0, dialtime:{N}"});
    lines.push_back({"info", "tcp " + on + "=>" + kOff + "=>" + kApp +
                                 ", cost:{N}, dialResp: {NexthopEnv: ErrCode:0 ErrSubCode:0}"});
    if (row.io_copy) {
      const std::string response = kGarbage + kHttpAnswer;
      lines.push_back({"info", "response time:{N}, len:" + std::to_string(response.size()) +
                                   ", transRate:{R}"});
      lines.push_back({"info", "response:" + response});
    }
    return lines;
  }
  const std::string error = fill(row.error);
  if (row.warning) {
    lines.push_back({"warning", "[vorrel][DialTcpWithOnePath] GetConn failed by path[0]:" +
                                    PathRecord(on) + ", err:" + error});
  }
  lines.push_back({"error", "DialTcpWithOnePath failed: " + error});
  return lines;
}

using base::testutil::ClosedAddress;

std::vector<std::string> ProbeArgs(const std::string& on, int64_t t, bool io_copy) {
  std::vector<std::string> args = {SPEEDUP_PROBE_BIN, "-on", on,   "-off",           kOff,
                                   "-l2pop",          kApp,  "-t", std::to_string(t)};
  if (io_copy) args.push_back("-ioCopy");
  return args;
}

// The report's counts, then the statistics only when something succeeded.
void ExpectReport(const std::string& out, bool io_copy, int64_t probes, int64_t successes) {
  const std::string counts = std::string("ioCopy ") + (io_copy ? "true" : "false") +
                             "\n\nTCP dial statistics for " + kApp + ":\n    " +
                             std::to_string(probes) + " probes sent.\n    " +
                             std::to_string(successes) + " successful, " +
                             std::to_string(probes - successes) + " failed.\n";
  ASSERT_THAT(out, StartsWith(counts));
  const std::string stats = out.substr(counts.size());
  if (successes == 0) {
    EXPECT_EQ(stats, "");
    return;
  }
  const std::regex shape(
      "    Approximate dial times in milli-seconds:\n"
      "        Minimum = \\d+\\.\\d{3}ms, Maximum = \\d+\\.\\d{3}ms, Average = \\d+\\.\\d{3}ms, "
      "StdDev = \\d+\\.\\d{3}ms\n");
  EXPECT_TRUE(std::regex_match(stats, shape)) << stats;
}

class HostileEntryNode : public ::testing::TestWithParam<Row> {};

TEST_P(HostileEntryNode, ExactLinesReportAndEveryConnectionHungUp) {
  const Row& row = GetParam();
  std::optional<e2e::WatchedNode> node;
  std::string on;
  if (row.part) {
    node.emplace(kKey, row.part, row.watch);
    on = node->Address();
  } else {
    on = ClosedAddress();
  }

  const e2e::ProcessResult run =
      e2e::RunProcess(ProbeArgs(on, row.t, row.io_copy), {{"SPEEDUP_HANDSHAKE_KEY", kKey}},
                      std::chrono::seconds(30));

  ASSERT_FALSE(run.timed_out) << run.err;
  ASSERT_EQ(run.exit_status, 0) << run.err;
  if (row.slow) {
    EXPECT_GE(run.elapsed, kHandshakeLimit - milliseconds(100));
    EXPECT_LT(run.elapsed, kHandshakeLimit * 2);
  } else {
    EXPECT_LT(run.elapsed, kHandshakeLimit) << "a probe waited for a time limit";
  }
  const int64_t probes = row.t + 1;
  ExpectReport(run.out, row.io_copy, probes, row.error.empty() ? probes : 0);

  // What the node saw: one request per probe, each connection hung up by
  // the probe as soon as it was done with it. The node serves one at a
  // time, so a connection the probe kept open would stall the next probe
  // and show as still open here.
  const std::vector<e2e::WatchedConnection> conns =
      node ? node->WaitForConnections(static_cast<size_t>(probes), row.watch)
           : std::vector<e2e::WatchedConnection>{};
  ASSERT_EQ(conns.size(), row.part ? static_cast<size_t>(probes) : 0u);
  for (const e2e::WatchedConnection& conn : conns) {
    EXPECT_FALSE(conn.request.err) << conn.request.err.Message();
    EXPECT_EQ(conn.request.type, kTypeGAReq);
    EXPECT_EQ(conn.request.dst, kApp);
    if (row.node_closes) {
      EXPECT_EQ(conn.hangup, e2e::Hangup::kNodeClosed) << e2e::HangupName(conn.hangup);
    } else {
      EXPECT_THAT(conn.hangup, AnyOf(Eq(e2e::Hangup::kEndOfStream), Eq(e2e::Hangup::kReset)))
          << e2e::HangupName(conn.hangup) << ": " << conn.hangup_error << " after "
          << conn.hangup_after.count() << "ms";
    }
  }

  // Every line of standard error, in order, probe after probe.
  std::vector<Line> expected;
  for (int64_t i = 0; i < probes; ++i) {
    const auto lines =
        ExpectedLines(row, on, conns.empty() ? nullptr : &conns[static_cast<size_t>(i)]);
    expected.insert(expected.end(), lines.begin(), lines.end());
  }
  const std::vector<e2e::LogLine> log = e2e::ParseLogLines(run.err);
  ASSERT_EQ(log.size(), expected.size()) << run.err;
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1) + ": " + log[i].raw);
    EXPECT_EQ(log[i].level(), expected[i].level);
    EXPECT_TRUE(Matches(log[i].msg(), expected[i].text)) << "expected: " << expected[i].text;
    if (expected[i].alarm) {
      EXPECT_TRUE(log[i].has("alarm") && log[i].fields.at("alarm") == "msg");
    } else {
      EXPECT_FALSE(log[i].has("alarm"));
    }
    EXPECT_EQ(log[i].fields.size(), expected[i].alarm ? 4u : 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileEntryNode, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& row) { return row.param.name; });

// ---- Descriptors, counted by valgrind --------------------------------------------

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the probe under valgrind --track-fds against a node that changes its
// misbehaviour with every connection, and against a refusing port: the
// probe must end with nothing open but what it inherited.
TEST(HostileEntryNodeDescriptors, NothingLeftOpenAfterAnyFailure) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "valgrind cannot run a sanitizer build";
#endif
  const std::string valgrind = e2e::FindValgrind();
  if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed (scripts/install-deps.sh)";

  const std::vector<Part> parts = {
      Sends(Answer(0, 0, "")),
      HangsUp,
      Resets,
      ThreeHeaderBytes,
      Sends(Answer(0, 0, "", kTypeGAReq)),
      Sends(PaddedAnswer(8193)),
      Sends(tlv::testutil::TlvPacket(kTypeGAResp, {{kCode, {}}})),
      Sends(Answer(1, 7, "M")),
  };
  std::atomic<size_t> next{0};
  e2e::WatchedNode node(
      kKey,
      [&](base::TcpConn& conn, secure_connection::Cipher& cipher) {
        parts[next++ % parts.size()](conn, cipher);
      },
      milliseconds(10000));

  const struct {
    std::string name, on;
    int64_t t, successes;
  } runs[] = {
      {"refused", ClosedAddress(), 3, 0},
      // Twice round the parts; the first part is the one success.
      {"hostile node", node.Address(), static_cast<int64_t>(2 * parts.size() - 1), 2},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    std::string path = ::testing::TempDir() + "hostile_peer_vg_XXXXXX";
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    close(fd);
    std::vector<std::string> argv = {valgrind, "--tool=none", "--track-fds=yes",
                                     std::string("--log-file=") + path};
    const auto probe = ProbeArgs(r.on, r.t, false);
    argv.insert(argv.end(), probe.begin(), probe.end());
    const e2e::ProcessResult run =
        e2e::RunProcess(argv, {{"SPEEDUP_HANDSHAKE_KEY", kKey}}, std::chrono::seconds(60));
    const std::string vg_log = ReadFile(path);
    std::remove(path.c_str());

    ASSERT_EQ(run.exit_status, 0) << run.err << vg_log;
    ExpectReport(run.out, false, r.t + 1, r.successes);
    const e2e::FdReport fds = e2e::ParseFdReport(vg_log);
    ASSERT_TRUE(fds.present) << vg_log;
    EXPECT_THAT(fds.left_open, IsEmpty()) << vg_log;
  }
  const auto conns = node.WaitForConnections(2 * parts.size(), milliseconds(10000));
  EXPECT_EQ(conns.size(), 2 * parts.size());
  for (const e2e::WatchedConnection& conn : conns) {
    EXPECT_NE(conn.hangup, e2e::Hangup::kStillOpen);
    EXPECT_NE(conn.hangup, e2e::Hangup::kOther) << conn.hangup_error;
  }
}

}  // namespace
