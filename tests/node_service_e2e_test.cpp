// End-to-end runs of the built speedup_node as an operator or a service
// manager runs it: stopped by a hangup, its key from a file, its address
// file somewhere hostile, its log on a terminal that asks for no colour.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/testing/loopback.h"
#include "base/testing/scratch_dir.h"
#include "tests/support/node_process.h"
#include "tests/support/process.h"
#include "tool/speedup_node/testing/peers.h"

namespace {

using e2e::NodeLaunch;
using e2e::NodeProcess;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kKey = "e2e-Service-Key-0123456";

// The node on a free loopback port, run to its end by RunProcess: `stop`
// is sent once it says it listens.
e2e::ProcessResult RunNodeUntil(std::vector<e2e::SignalStep> stops,
                                std::vector<std::pair<std::string, std::string>> env,
                                e2e::ProcessOptions options = {}) {
  env.emplace_back("SPEEDUP_HANDSHAKE_KEY", kKey);
  const auto listening = [](const e2e::ProcessResult& so_far) {
    return so_far.err.find("listening on") != std::string::npos;
  };
  for (e2e::SignalStep& step : stops) step.when = listening;
  options.signals = std::move(stops);
  return e2e::RunProcess({SPEEDUP_NODE_BIN, "-listen", "127.0.0.1:0"}, env,
                         std::chrono::seconds(20), options);
}

TEST(NodeService, AHangupStopsTheNodeAsTerminationDoes) {
  const e2e::ProcessResult run = RunNodeUntil({{SIGHUP, {}}}, {});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_FALSE(run.timed_out);
  EXPECT_THAT(run.err, HasSubstr("speedup_node stopping on signal 1"));
  EXPECT_THAT(run.err, HasSubstr("speedup_node stopped"));
}

TEST(NodeService, AHangupOrInterruptIgnoredAtStartStaysIgnored) {
  // As under nohup, or behind a shell script's `&`. Both signals are pending
  // together at the latest when the node next waits, and one it waited for
  // would be taken first.
  static int ignored;
  for (int sig : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    ignored = sig;
    e2e::ProcessOptions options;
    options.in_child = [] { return signal(ignored, SIG_IGN) != SIG_ERR; };
    const e2e::ProcessResult run = RunNodeUntil({{sig, {}}, {SIGTERM, {}}}, {}, options);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("speedup_node stopping on signal 15"));
    EXPECT_THAT(run.err, Not(HasSubstr("signal " + std::to_string(sig) + "\"")));
  }
}

TEST(NodeService, NoColorTurnsTheTerminalLogPlain) {
  e2e::ProcessOptions options;
  options.stderr_terminal = true;
  const struct {
    const char* no_color;  // empty: unset
    bool coloured;
  } cases[] = {{"", true}, {"1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_color);
    const e2e::ProcessResult run =
        RunNodeUntil({{SIGTERM, {}}}, {{"NO_COLOR", c.no_color}}, options);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err.find("\x1b[36mINFO\x1b[0m[") != std::string::npos, c.coloured) << run.err;
    EXPECT_EQ(run.err.find('\x1b') == std::string::npos, !c.coloured) << run.err;
    EXPECT_EQ(run.err.find("level=info msg=\"speedup_node listening on") != std::string::npos,
              !c.coloured)
        << run.err;
  }
}

TEST(NodeService, TheKeyFromAFileServesAProbeAndAFileOthersCanReadIsWarnedAbout) {
  base::testutil::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  auto http = base::testutil::LoopbackServer::Start(speedup_node::testutil::HttpHello);
  const struct {
    const char* name;
    mode_t mode;
    bool warned;
  } cases[] = {{"owner only", 0600, false}, {"group too", 0640, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeLaunch launch;
    launch.args = {"-listen", "127.0.0.1:0", "-key-file", dir.Write(c.name, kKey + "\n", c.mode)};
    NodeProcess node(SPEEDUP_NODE_BIN, launch);
    const std::string addr = node.WaitAddress();
    ASSERT_NE(addr, "") << node.Output();
    const e2e::ProcessResult probe = e2e::RunProcess(
        {SPEEDUP_PROBE_BIN, "-on", addr, "-off", addr, "-l2pop", http->Address(), "-t", "0"},
        {{"SPEEDUP_HANDSHAKE_KEY", kKey}}, std::chrono::seconds(30));
    EXPECT_THAT(probe.out, HasSubstr("    1 successful, 0 failed.\n")) << probe.err;
    EXPECT_EQ(node.Stop(SIGTERM), 0) << node.Output();
    const std::string log = node.Output();
    EXPECT_EQ(log.find("level=warning") != std::string::npos, c.warned) << log;
    EXPECT_EQ(log.find("can be read by its group or others (mode 0640)") != std::string::npos,
              c.warned)
        << log;
    EXPECT_THAT(log, Not(HasSubstr(kKey)));
  }
}

TEST(NodeService, AnAddressFileThatIsNoRegularFileIsRefusedAndLeftAlone) {
  base::testutil::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string precious = dir.Write("precious", "keep me", 0600);
  ASSERT_EQ(symlink(precious.c_str(), dir.Path("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "fifo"}) {
    SCOPED_TRACE(name);
    NodeLaunch launch;
    // Given after the launcher's own -addr-file, so this one counts.
    launch.args = {"-listen", "127.0.0.1:0", "-addr-file", dir.Path(name)};
    launch.key = kKey;
    NodeProcess node(SPEEDUP_NODE_BIN, launch);
    EXPECT_EQ(node.Wait(), 1) << node.Output();
    EXPECT_THAT(node.Output(), HasSubstr("cannot write its address: write " + dir.Path(name) +
                                         ": exists and is not a regular file"));
    struct stat st {};
    ASSERT_EQ(lstat(dir.Path(name).c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), std::string(name) == "link");
    EXPECT_EQ(S_ISFIFO(st.st_mode), std::string(name) == "fifo");
  }
  EXPECT_EQ(base::testutil::FileContents(precious), "keep me");
}

TEST(NodeService, AMalformedListeningAddressIsAnOptionError) {
  // A well-formed address that cannot be bound stays status 1
  // (node_e2e_test); these never name one.
  for (const char* listen : {"127.0.0.1:99999", "127.0.0.1"}) {
    SCOPED_TRACE(listen);
    NodeLaunch launch;
    launch.args = {"-listen", listen};
    launch.key = kKey;
    NodeProcess node(SPEEDUP_NODE_BIN, launch);
    EXPECT_EQ(node.Wait(), 2) << node.Output();
    EXPECT_THAT(node.Output(), HasSubstr("speedup_node: -listen"));
  }
}

}  // namespace
