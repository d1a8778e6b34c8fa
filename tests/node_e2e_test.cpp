// End-to-end runs of the built speedup_node serving the built speedup_probe,
// both as child processes, in front of HTTP peers on loopback: what the
// probe reports through a real node, how the node starts, refuses to start
// and stops.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/loopback.h"
#include "tests/support/log_lines.h"
#include "tests/support/process.h"
#include "tool/speedup_node/testing/peers.h"

extern char** environ;

namespace {

using base::testutil::LoopbackServer;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kKey = "e2e-Node-Key-0123456789";
constexpr const char* kKeyVariable = "SPEEDUP_HANDSHAKE_KEY";

// speedup_node as a child process with its output in a file. Whatever
// happens in the test, the destructor kills and reaps it.
class NodeProcess {
 public:
  NodeProcess(const std::vector<std::string>& args, const std::optional<std::string>& key) {
    char path[] = "/tmp/speedup_node_e2e_XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    log_path_ = path;

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with(std::string(kKeyVariable) + "=")) env.emplace_back(*e);
    }
    if (key) env.push_back(std::string(kKeyVariable) + "=" + *key);
    std::vector<std::string> argv = {SPEEDUP_NODE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_APPEND, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(), O_WRONLY | O_APPEND, 0);
    std::vector<char*> cargv, cenv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~NodeProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(log_path_.c_str());
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  std::string Output() const {
    std::ifstream in(log_path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // The address from the start-up line, or "" if the node ended or stayed
  // silent.
  std::string WaitListening(milliseconds limit = milliseconds(5000)) {
    static const std::regex kListening("listening on (127\\.0\\.0\\.1:[0-9]+)");
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && !Exited()) {
      std::smatch m;
      const std::string out = Output();
      if (std::regex_search(out, m, kListening)) return m[1];
      std::this_thread::sleep_for(milliseconds(10));
    }
    return "";
  }

  // Exit status once the child has ended within `limit`; -1 if it did not
  // (or ended by a signal).
  int Wait(milliseconds limit = milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!Exited() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  int Stop(int signal_number) {
    if (pid_ > 0 && !Exited()) kill(pid_, signal_number);
    return Wait();
  }

 private:
  bool Exited() {
    if (pid_ <= 0) return true;
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }

  std::string log_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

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

// A node child in front of an HTTP peer, refusing one other destination.
// The node serves as both entry and exit, as with the probe's defaults.
class NodeWithProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    http_ = LoopbackServer::Start(speedup_node::testutil::HttpHello);
    blocked_ = LoopbackServer::Start(speedup_node::testutil::HttpHello);
    node_ = std::make_unique<NodeProcess>(
        std::vector<std::string>{"-listen", "127.0.0.1:0", "-block", blocked_->Address()}, kKey);
    addr_ = node_->WaitListening();
    ASSERT_NE(addr_, "") << node_->Output();
  }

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

TEST_F(NodeWithProbe, FailedOnwardDialsAndRefusalsReachTheProbe) {
  struct Case {
    const char* name;
    std::string target;
    std::string failure;  // the probe's error line
  };
  const Case cases[] = {
      {"unreachable destination", base::testutil::ClosedAddress(), "connection refused"},
      {"blocked destination", blocked_->Address(), "DialTcpWithOnePath failed: blacklist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Probe probe = ProbeTo(c.target, 0);
    ASSERT_EQ(probe.result.exit_status, 0) << probe.result.err;
    EXPECT_THAT(probe.result.out, HasSubstr("    1 probes sent.\n    0 successful, 1 failed.\n"));
    EXPECT_THAT(probe.result.out, Not(HasSubstr("Approximate")));
    const std::vector<e2e::LogLine> errors = e2e::AtLevel(probe.log, "error");
    ASSERT_EQ(errors.size(), 1u) << probe.result.err;
    const std::string& line = errors[0].msg();
    EXPECT_THAT(line, HasSubstr("DialTcpWithOnePath failed: "));
    EXPECT_THAT(line, HasSubstr(c.failure));
  }
  EXPECT_EQ(blocked_->Accepted(), 0);
}

TEST(NodeBinary, RefusesToStartWithoutUsableSettings) {
  const std::string long_key(300, 'q');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> key;
    std::string message;
  };
  const Case cases[] = {
      {"key unset", {}, std::nullopt, "SPEEDUP_HANDSHAKE_KEY is not set"},
      {"key empty", {}, "", "holds 0 bytes"},
      {"key too long", {}, long_key, "holds 300 bytes"},
      {"no connections allowed", {"-max", "0"}, kKey, "-max must lie in"},
      {"option value not a number",
       {"-idle", "soon"},
       kKey,
       "invalid value \"soon\" for flag -idle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    NodeProcess node(args, c.key);
    EXPECT_EQ(node.Wait(), 2);
    const std::string out = node.Output();
    EXPECT_THAT(out, HasSubstr(c.message));
    EXPECT_THAT(out, Not(HasSubstr("listening on")));
    if (c.key && !c.key->empty()) {
      EXPECT_THAT(out, Not(HasSubstr(*c.key)));
    }
  }
}

TEST(NodeBinary, StopsOnInterruptWithStatusZero) {
  NodeProcess node({"-listen", "127.0.0.1:0"}, kKey);
  ASSERT_NE(node.WaitListening(), "") << node.Output();
  EXPECT_EQ(node.Stop(SIGINT), 0) << node.Output();
  EXPECT_THAT(node.Output(), HasSubstr("stopped"));
}

}  // namespace
