// End-to-end runs of speedup_probe interrupted by SIGINT or SIGTERM while a
// probe waits on a peer that never answers: the report of the probes that
// finished, the death by the signal, how fast it comes, and a log without
// a line for the abandoned probe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "L1_proxy/pkg/proxy/testing/ga_node.h"
#include "base/tcp.h"
#include "base/testing/loopback.h"
#include "secure_connection/cipher.h"
#include "tests/support/log_lines.h"
#include "tests/support/probe_run.h"
#include "tests/support/process.h"

namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kKey = "0123456789abcdefghijkl";
const std::string kHttpRequest = "GET / HTTP/1.0\r\n\r\n";
const std::string kHttpAnswer = "HTTP/1.0 200 OK\r\n\r\nhi";
// Generous, for a loaded machine; the measured times are printed.
constexpr milliseconds kReactionBound{1000};
// Every probe against a silent peer would take 3 s; this many of them
// would run for most of an hour.
const std::string kManyProbes = "1000";

// What the node does with a connection, once it has read the GA request.
enum class Act {
  kAccept,           // answers success
  kRefuse,           // answers a failure: the probe fails
  kServeHttp,        // answers success, then plays a target that answers and closes
  kSilent,           // never answers
  kAcceptThenSilent  // answers success, takes the HTTP request and never answers it
};

// An entry node that plays `script` on the connections in the order they
// come and `rest` on every later one. Serves one connection at a time, as
// the probe dials one at a time.
class ScriptedNode {
 public:
  ScriptedNode(std::vector<Act> script, Act rest)
      : script_(std::move(script)),
        rest_(rest),
        server_(base::testutil::LoopbackServer::Start(
            [this](base::TcpConn& conn) { Serve(conn); },
            base::testutil::LoopbackServer::Mode::kOneAtATime)) {}

  std::string Address() const { return server_->Address(); }
  int Accepted() const { return server_->Accepted(); }
  // Connections that reached a silence: a probe is then waiting on us.
  int Held() const { return held_.load(); }

 private:
  void Serve(base::TcpConn& conn) {
    const size_t index = next_++;
    const Act act = index < script_.size() ? script_[index] : rest_;
    auto [cipher, err] = secure_connection::NewCipher(kKey);
    if (err || proxy::testutil::ReadGaRequest(conn, *cipher).err) return;
    const auto ok = proxy::testutil::GaResponse(0, 0, "");
    switch (act) {
      case Act::kAccept:
        proxy::testutil::WriteEncrypted(conn, *cipher, ok);
        return;
      case Act::kRefuse:
        proxy::testutil::WriteEncrypted(conn, *cipher, proxy::testutil::GaResponse(1, 7, "M"));
        return;
      case Act::kServeHttp:
        proxy::testutil::WriteEncrypted(conn, *cipher, ok);
        ReadHttpRequest(conn);
        // A probe that went away shows in what the test checks next.
        (void)base::WriteString(conn, kHttpAnswer);
        return;
      case Act::kSilent:
        break;
      case Act::kAcceptThenSilent:
        proxy::testutil::WriteEncrypted(conn, *cipher, ok);
        ReadHttpRequest(conn);
        break;
    }
    ++held_;
    uint8_t b[64];
    // Until the probe hangs up (or the server's own deadline passes).
    while (!conn.Read(b).err) {
    }
  }

  static void ReadHttpRequest(base::TcpConn& conn) {
    std::string request(kHttpRequest.size(), '\0');
    // The probe's request is not what these tests check.
    (void)base::ReadFull(conn,
                         std::span(reinterpret_cast<uint8_t*>(request.data()), request.size()));
  }

  const std::vector<Act> script_;
  const Act rest_;
  std::atomic<size_t> next_{0};
  std::atomic<int> held_{0};
  std::unique_ptr<base::testutil::LoopbackServer> server_;  // last: its thread uses the above
};

e2e::ProbeOutput RunSignalled(const std::vector<std::string>& argv,
                              const std::vector<e2e::SignalStep>& steps) {
  e2e::ProbeOutput run;
  run.result = e2e::RunProcess(argv, {{"SPEEDUP_HANDSHAKE_KEY", kKey}}, milliseconds(30000), steps);
  run.log = e2e::ParseLogLines(run.result.err);
  return run;
}

// The report for `sent` finished probes of which `ok` succeeded.
std::regex Report(const std::string& echo, int sent, int ok) {
  std::string re = echo + "\n\nTCP dial statistics for app\\.test:80:\n    " +
                   std::to_string(sent) + " probes sent\\.\n    " + std::to_string(ok) +
                   " successful, " + std::to_string(sent - ok) + " failed\\.\n";
  if (ok > 0) {
    re +=
        "    Approximate dial times in milli-seconds:\n"
        "        Minimum = \\d+\\.\\d{3}ms, Maximum = \\d+\\.\\d{3}ms, Average = \\d+\\.\\d{3}ms, "
        "StdDev = \\d+\\.\\d{3}ms\n";
  }
  return std::regex(re);
}

milliseconds ReactionTime(const e2e::ProcessResult& r) {
  return r.signalled_at.empty() ? milliseconds(-1) : r.elapsed - r.signalled_at.back();
}

void ReportReaction(const std::string& what, const e2e::ProcessResult& r) {
  std::printf("[ reaction ] %s: %lld ms from the signal to the end\n", what.c_str(),
              static_cast<long long>(ReactionTime(r).count()));
}

struct InterruptCase {
  const char* name;
  int sig;
  bool io_copy;
  std::vector<Act> finished;  // the probes before the interrupted one
  Act interrupted;
};

TEST(Interrupt, ReportsTheFinishedProbesAndDiesOfTheSignal) {
  const InterruptCase cases[] = {
      {"SIGINT in the handshake",
       SIGINT,
       false,
       {Act::kAccept, Act::kRefuse, Act::kAccept},
       Act::kSilent},
      {"SIGTERM in the handshake",
       SIGTERM,
       false,
       {Act::kAccept, Act::kRefuse, Act::kAccept},
       Act::kSilent},
      {"SIGINT in the first handshake", SIGINT, false, {}, Act::kSilent},
      {"SIGINT in the -ioCopy exchange", SIGINT, true, {Act::kServeHttp}, Act::kAcceptThenSilent},
      {"SIGTERM in the -ioCopy exchange",
       SIGTERM,
       true,
       {Act::kServeHttp, Act::kRefuse},
       Act::kAcceptThenSilent},
  };
  for (const InterruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNode node(c.finished, c.interrupted);
    std::vector<std::string> argv = {SPEEDUP_PROBE_BIN, "-on",    node.Address(), "-off",
                                     "off.test:1",      "-l2pop", "app.test:80",  "-t",
                                     kManyProbes};
    if (c.io_copy) argv.push_back("-ioCopy");
    // Only once the probe waits on the node: every earlier probe is done.
    const e2e::SignalStep interrupt{c.sig,
                                    [&node](const e2e::ProcessResult&) { return node.Held() > 0; }};

    e2e::ProbeOutput run = RunSignalled(argv, {interrupt});
    ReportReaction(c.name, run.result);

    ASSERT_FALSE(run.result.timed_out) << run.result.err;
    ASSERT_EQ(run.result.signalled_at.size(), 1u);
    EXPECT_EQ(run.result.term_signal, c.sig);
    EXPECT_EQ(run.result.exit_status, -1);
    EXPECT_LT(ReactionTime(run.result), kReactionBound);
    // No probe starts after the interrupt.
    EXPECT_EQ(node.Accepted(), static_cast<int>(c.finished.size()) + 1);

    int ok = 0, refused = 0;
    size_t lines = 0;  // what the finished probes and the abandoned one logged before it
    for (Act act : c.finished) {
      ok += act == Act::kRefuse ? 0 : 1;
      refused += act == Act::kRefuse ? 1 : 0;
      lines += act == Act::kServeHttp ? 4 : 2;  // dial lines, plus the exchange's two
    }
    if (c.interrupted == Act::kAcceptThenSilent) lines += 2;  // its dial was done and logged
    const std::string echo = c.io_copy ? "ioCopy true" : "ioCopy false";
    EXPECT_TRUE(
        std::regex_match(run.result.out, Report(echo, static_cast<int>(c.finished.size()), ok)))
        << run.result.out;

    EXPECT_EQ(run.log.size(), lines) << run.result.err;
    EXPECT_EQ(e2e::Messages(e2e::AtLevel(run.log, "error")),
              std::vector<std::string>(refused, "DialTcpWithOnePath failed: M-code:1-7"))
        << run.result.err;
    EXPECT_EQ(e2e::AtLevel(run.log, "warning").size(), static_cast<size_t>(refused));
    EXPECT_THAT(run.result.err, Not(HasSubstr("interrupted")));
    EXPECT_THAT(run.result.err, Not(HasSubstr("read err")));
  }
}

// A second signal while the first is still being handled: the probe is
// stopped in its handshake, both signals are sent, and it is continued.
// The kernel runs the handler for SIGINT first; SIGTERM, blocked meanwhile,
// must then end the process before the report.
TEST(Interrupt, SecondSignalEndsItAtOnce) {
  ScriptedNode node({Act::kAccept}, Act::kSilent);
  const std::vector<std::string> argv = {SPEEDUP_PROBE_BIN, "-on", node.Address(), "-l2pop",
                                         "app.test:80",     "-t",  kManyProbes};
  auto held = [&node](const e2e::ProcessResult&) { return node.Held() > 0; };

  e2e::ProbeOutput run = RunSignalled(
      argv, {{SIGSTOP, held}, {SIGINT, nullptr}, {SIGTERM, nullptr}, {SIGCONT, nullptr}});
  ReportReaction("SIGINT and SIGTERM together", run.result);

  ASSERT_FALSE(run.result.timed_out) << run.result.err;
  ASSERT_EQ(run.result.signalled_at.size(), 4u);
  EXPECT_EQ(run.result.term_signal, SIGTERM);
  EXPECT_EQ(run.result.out, "ioCopy false\n");
  EXPECT_EQ(run.log.size(), 2u) << run.result.err;  // the first probe's dial lines
}

// Standard error a full pipe that nobody reads: the first log line cannot
// be written. A stop must still end the run at once with its report; the
// line that waited is given up.
TEST(Interrupt, AStalledLogDoesNotHoldTheStop) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    proxy::testutil::GaNode node(kKey, proxy::testutil::GaResponse(0, 0, ""));
    e2e::ProcessOptions options;
    options.stderr_stalled = true;
    // The first handshake is done: its success line is what waits.
    options.signals = {
        {sig, [&node](const e2e::ProcessResult&) { return !node.Requests().empty(); }}};
    const e2e::ProcessResult r = e2e::RunProcess(
        {SPEEDUP_PROBE_BIN, "-on", node.Address(), "-l2pop", "app.test:80", "-t", kManyProbes},
        {{"SPEEDUP_HANDSHAKE_KEY", kKey}}, milliseconds(30000), options);
    ReportReaction(strsignal(sig), r);

    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.signalled_at.size(), 1u);
    EXPECT_EQ(r.term_signal, sig);
    EXPECT_LT(ReactionTime(r), kReactionBound);
    EXPECT_TRUE(std::regex_match(r.out, Report("ioCopy false", 0, 0))) << r.out;
    EXPECT_EQ(node.Requests().size(), 1u);
  }
}

// Standard output with room for the echo line only, and nobody reading:
// the report waits. The first signal cannot end that wait, which only
// output could; the second one, at its default action, ends the process.
TEST(Interrupt, AReportStuckOnOutputYieldsToTheSecondSignal) {
  proxy::testutil::GaNode node(kKey, proxy::testutil::GaResponse(0, 0, ""));
  e2e::ProcessOptions options;
  options.stdout_stalled_room = std::string("ioCopy false\n").size();
  auto both_lines_logged = [](const e2e::ProcessResult& so_far) {
    return std::count(so_far.err.begin(), so_far.err.end(), '\n') == 2;
  };
  auto a_while_after_the_first = [](const e2e::ProcessResult& so_far) {
    return so_far.elapsed >= so_far.signalled_at.front() + milliseconds(300);
  };
  options.signals = {{SIGTERM, both_lines_logged}, {SIGTERM, a_while_after_the_first}};
  const e2e::ProcessResult r = e2e::RunProcess(
      {SPEEDUP_PROBE_BIN, "-on", node.Address(), "-l2pop", "app.test:80", "-t", "0"},
      {{"SPEEDUP_HANDSHAKE_KEY", kKey}}, milliseconds(30000), options);

  ASSERT_FALSE(r.timed_out) << r.err;
  // Still there for the second signal: the first did not end it.
  ASSERT_EQ(r.signalled_at.size(), 2u) << r.err;
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_EQ(e2e::ParseLogLines(r.err).size(), 2u) << r.err;
}

// Probes held in the TCP connect or in name resolution. Both need peers
// that stay silent without refusing: a network namespace of the test's own,
// where a firewall drops connects to port 9 and every query to a name
// server.
class SilentNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (access(path, X_OK) == 0) ip_ = path;
    }
    if (ip_.empty() || Run("command -v nft") != 0) GTEST_SKIP() << "needs the ip and nft commands";
    name_ = "speedup-interrupt-test-" + std::to_string(getpid());
    if (Run(ip_ + " netns add " + name_) != 0) GTEST_SKIP() << "cannot create a network namespace";
    created_ = true;
    const std::string in = ip_ + " -n " + name_ + " ";
    ASSERT_EQ(Run(in + "link set lo up"), 0);
    // Every address is this namespace's own, so a query to whatever name
    // server the machine is configured with arrives here, where it is dropped.
    ASSERT_EQ(Run(in + "route add local default dev lo table local"), 0);
    ASSERT_EQ(Run(in + "-6 route add local ::/0 dev lo table local"), 0);
    const std::string nft = ip_ + " netns exec " + name_ + " nft ";
    ASSERT_EQ(Run(nft + "add table inet interrupt_test"), 0);
    ASSERT_EQ(
        Run(nft + "'add chain inet interrupt_test in { type filter hook input priority 0; }'"), 0);
    ASSERT_EQ(Run(nft + "add rule inet interrupt_test in tcp dport 9 tcp flags syn drop"), 0);
    ASSERT_EQ(Run(nft + "add rule inet interrupt_test in udp dport 53 drop"), 0);
    ASSERT_EQ(Run(nft + "add rule inet interrupt_test in tcp dport 53 drop"), 0);
  }
  void TearDown() override {
    if (created_) Run(ip_ + " netns delete " + name_);
  }
  static int Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

  std::vector<std::string> ProbeInside(const std::string& on) const {
    return {ip_, "netns", "exec", name_, SPEEDUP_PROBE_BIN, "-on", on, "-t", kManyProbes};
  }

  std::string ip_, name_;
  bool created_ = false;
};

TEST_F(SilentNetworkTest, ConnectAndNameResolutionGiveUpAtTheSignal) {
  const struct {
    const char* name;
    std::string on;
    int sig;
  } cases[] = {
      {"SIGINT in the connect", "127.0.0.1:9", SIGINT},
      {"SIGTERM in the connect", "127.0.0.1:9", SIGTERM},
      {"SIGINT in name resolution", "silent.probe.test:10300", SIGINT},
      {"SIGTERM in name resolution", "silent.probe.test:10300", SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Well into the first probe's 3-second connect limit; had it ended
    // early, the report would count it. The first line of the report says
    // the probe has taken over its signals: entering the namespace and a
    // sanitizer's start-up can take longer than the wait on a busy machine.
    const e2e::SignalStep interrupt{c.sig, [](const e2e::ProcessResult& so_far) {
                                      return so_far.elapsed >= milliseconds(500) &&
                                             so_far.out.find("ioCopy") != std::string::npos;
                                    }};
    e2e::ProbeOutput run = RunSignalled(ProbeInside(c.on), {interrupt});
    ReportReaction(c.name, run.result);

    ASSERT_FALSE(run.result.timed_out) << run.result.err;
    ASSERT_EQ(run.result.signalled_at.size(), 1u);
    EXPECT_EQ(run.result.term_signal, c.sig) << run.result.err;
    EXPECT_LT(ReactionTime(run.result), kReactionBound);
    EXPECT_EQ(run.result.out,
              "ioCopy false\n\nTCP dial statistics for 127.0.0.1:80:\n    0 probes sent.\n"
              "    0 successful, 0 failed.\n");
    EXPECT_EQ(run.result.err, "");
  }
}

}  // namespace
