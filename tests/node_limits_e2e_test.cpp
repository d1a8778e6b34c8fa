// The built speedup_node at the edges of what its process is given: a log
// reader that stalls or has gone, standard output and error closed, and no
// thread to be had. Each time the node must go on serving and stop on
// SIGTERM with status 0.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "L1_proxy/pkg/ctrl/connect_server.h"
#include "L1_proxy/pkg/proxy/handshake_key.h"
#include "L1_proxy/pkg/proxy/proxy_path.h"
#include "base/context.h"
#include "base/tcp.h"
#include "base/testing/loopback.h"
#include "base/uuid.h"
#include "tests/support/log_lines.h"
#include "tests/support/node_process.h"
#include "tests/support/process.h"
#include "tool/speedup_node/testing/peers.h"

namespace {

using base::testutil::LoopbackServer;
using e2e::NodeLaunch;
using e2e::NodeProcess;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kKey = "e2e-Limits-Key-01234567";
constexpr const char* kKeyVariable = "SPEEDUP_HANDSHAKE_KEY";

e2e::ProcessResult RunProbe(const std::string& node, const std::string& target, int t) {
  return e2e::RunProcess({SPEEDUP_PROBE_BIN, "-on", node, "-off", node, "-l2pop", target, "-t",
                          std::to_string(t), "-ioCopy"},
                         {{kKeyVariable, kKey}}, std::chrono::seconds(30));
}

std::string Successes(int n, int of) {
  return "    " + std::to_string(of) + " probes sent.\n    " + std::to_string(n) + " successful, " +
         std::to_string(of - n) + " failed.\n";
}

// The refused clients below and the probe all come from 127.0.0.1; the
// default of 32 would refuse the probe while refusals are still in hand.
constexpr const char* kPerSource = "1000";

// Clients without the key, each of which the node refuses and logs.
void Refusals(const std::string& node, int count) {
  for (int i = 0; i < count; ++i) {
    auto [conn, err] = base::DialTCP(node);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(base::WriteString(*conn, std::string(64, 'z')).err);
    (void)conn->CloseWrite();  // the node may already have closed
  }
}

// A pipe whose read end the test keeps and never reads.
struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read_end >= 0) close(std::exchange(read_end, -1));
  }
  void CloseWrite() {
    if (write_end >= 0) close(std::exchange(write_end, -1));
  }
  // Fills the pipe's buffer, so that the next write blocks.
  size_t Fill() {
    const int flags = fcntl(write_end, F_GETFL);
    fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    size_t total = 0;
    for (int i = 0; i < 4096; ++i) {  // a pipe holds 1 MiB at most by default
      const ssize_t n = write(write_end, chunk.data(), chunk.size());
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    fcntl(write_end, F_SETFL, flags);
    return total;
  }
};

// A node on a free port of its own, its standard error `stderr_fd`.
NodeLaunch LoggingTo(int stderr_fd) {
  NodeLaunch launch;
  launch.args = {"-listen", "127.0.0.1:0", "-per-source", kPerSource};
  launch.key = kKey;
  launch.stderr_fd = stderr_fd;
  return launch;
}

// Standard error a full pipe that nobody reads: the node neither stalls
// nor hangs at its stop.
TEST(NodeLimits, AStalledLogReaderHoldsUpNeitherServingNorTheStop) {
  auto http = LoopbackServer::Start(speedup_node::testutil::HttpHello);
  Pipe log;
  ASSERT_GE(log.write_end, 0);
  ASSERT_GT(log.Fill(), 0u);
  NodeProcess node(SPEEDUP_NODE_BIN, LoggingTo(log.write_end));
  log.CloseWrite();
  const std::string addr = node.WaitAddress();
  ASSERT_NE(addr, "") << node.Output();

  // Lines pile up behind the stalled reader: refusals, relays.
  Refusals(addr, 100);
  // Each dial must finish within the probe's 3-second handshake limit to
  // count as a success.
  for (int round = 0; round < 2; ++round) {
    const e2e::ProcessResult probe = RunProbe(addr, http->Address(), 2);
    EXPECT_THAT(probe.out, HasSubstr(Successes(3, 3))) << probe.err;
  }
  // Relays open while the stop comes.
  auto [open1, e1] = base::DialTCP(addr);
  ASSERT_FALSE(e1) << e1.Message();
  const auto start = std::chrono::steady_clock::now();
  const int status = node.Stop(SIGTERM);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, std::chrono::seconds(1))
      << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
}

// Standard error a pipe whose reader has gone: every log write fails, and
// must cost nothing but the line (no SIGPIPE).
TEST(NodeLimits, ALogReaderThatWentAwayCostsNothingButTheLines) {
  auto http = LoopbackServer::Start(speedup_node::testutil::HttpHello);
  Pipe log;
  ASSERT_GE(log.write_end, 0);
  log.CloseRead();
  NodeProcess node(SPEEDUP_NODE_BIN, LoggingTo(log.write_end));
  log.CloseWrite();
  const std::string addr = node.WaitAddress();
  ASSERT_NE(addr, "") << "status " << node.Wait(milliseconds(0)) << ", signal " << node.Signal();
  Refusals(addr, 20);
  const e2e::ProcessResult probe = RunProbe(addr, http->Address(), 2);
  EXPECT_THAT(probe.out, HasSubstr(Successes(3, 3))) << probe.err;
  EXPECT_EQ(node.Stop(SIGTERM), 0) << "signal " << node.Signal();
  EXPECT_EQ(node.Signal(), 0);
}

// Started with standard output and error closed, the node must not take
// them for its first sockets: nothing of its log may reach a tunnel.
TEST(NodeLimits, ClosedStandardOutputsKeepTheLogOutOfTheTunnels) {
  std::mutex mu;
  std::vector<std::string> heads;
  auto http = LoopbackServer::Start([&](base::TcpConn& conn) {
    (void)conn.SetDeadline(base::Now() + std::chrono::seconds(10));
    const std::string head = speedup_node::testutil::ReadRequestHead(conn);
    {
      std::lock_guard<std::mutex> lock(mu);
      heads.push_back(head);
    }
    (void)base::WriteString(conn, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  });
  NodeLaunch launch;
  launch.args = {"-listen", "127.0.0.1:0", "-per-source", kPerSource};
  launch.key = kKey;
  launch.close_stdout = true;
  launch.close_stderr = true;
  NodeProcess node(SPEEDUP_NODE_BIN, launch);
  const std::string addr = node.WaitAddress();
  ASSERT_NE(addr, "");
  Refusals(addr, 10);
  const e2e::ProcessResult probe = RunProbe(addr, http->Address(), 2);
  EXPECT_THAT(probe.out, HasSubstr(Successes(3, 3))) << probe.err;
  // Each answer reached the probe as the target sent it, 43 bytes.
  const std::vector<e2e::LogLine> lines = e2e::ParseLogLines(probe.err);
  int answers = 0;
  for (const e2e::LogLine& line : lines) {
    if (line.msg().find("len:43,") != std::string::npos) ++answers;
    EXPECT_THAT(line.msg(), Not(HasSubstr("level=")));
  }
  EXPECT_EQ(answers, 3) << probe.err;
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(heads.size(), 3u);
  for (const std::string& head : heads) {
    EXPECT_TRUE(head.starts_with("GET / HTTP/1.0\r\n")) << head;
    EXPECT_THAT(head, Not(HasSubstr("level=")));
    EXPECT_THAT(head, Not(HasSubstr("msg=")));
  }
  EXPECT_EQ(node.Stop(SIGTERM), 0);
}

// Processes of one user that take every place RLIMIT_NPROC leaves that
// user, until released. Forked from the test and living on raw system
// calls only (the test is multi-threaded).
class UserProcessFiller {
 public:
  UserProcessFiller(uid_t uid, rlim_t limit) {
    int ready[2], release[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    if (pipe2(release, O_CLOEXEC) != 0) {
      close(ready[0]);
      close(ready[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // Keep only the two pipe ends, so that no copy of the test's sockets
      // outlives their closing in the test.
      const int ready_fd = fcntl(ready[1], F_DUPFD, 1000);
      const int release_fd = fcntl(release[0], F_DUPFD, 1000);
      dup2(ready_fd, 3);
      dup2(release_fd, 4);
      syscall(SYS_close_range, 5u, ~0u, 0u);
      const rlimit lim{limit, limit};
      if (setrlimit(RLIMIT_NPROC, &lim) != 0 || syscall(SYS_setgroups, 0, nullptr) != 0 ||
          syscall(SYS_setresgid, uid, uid, uid) != 0 ||
          syscall(SYS_setresuid, uid, uid, uid) != 0) {
        _exit(126);
      }
      constexpr int kMax = 4096;
      static pid_t kids[kMax];
      int n = 0;
      char b;
      while (n < kMax) {
        const pid_t kid = fork();
        if (kid == 0) {
          (void)!read(4, &b, 1);  // end of file when the test lets go
          _exit(0);
        }
        if (kid < 0) break;
        kids[n++] = kid;
      }
      (void)!write(3, &n, sizeof n);
      (void)!read(4, &b, 1);
      for (int i = 0; i < n; ++i) waitpid(kids[i], nullptr, 0);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    pollfd p{ready[0], POLLIN, 0};
    if (pid_ > 0 && poll(&p, 1, 10000) == 1 && read(ready[0], &count_, sizeof count_) > 0) {
      filled_ = true;
    }
    close(ready[0]);
  }
  ~UserProcessFiller() { Release(); }

  bool filled() const { return filled_; }
  int count() const { return count_; }

  void Release() {
    if (release_ >= 0) close(std::exchange(release_, -1));
    if (pid_ > 0) waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int count_ = 0;
  bool filled_ = false;
};

// Thread stacks do not follow the stack limit: a huge one beside a limit
// on the address space that the start-up check passed, or a tiny one,
// still serve. A limit too small for the main thread is refused up front.
TEST(NodeLimits, StackLimitsServeOrAreRefusedUpFront) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer build needs more address space and stack than these limits";
#endif
  struct Case {
    const char* name;
    std::vector<std::pair<int, rlim_t>> limits;
    bool serves;
  };
  const std::vector<Case> cases = {
      {"1 GiB stacks within 400 MB of address space",
       {{RLIMIT_STACK, rlim_t{1} << 30}, {RLIMIT_AS, 400'000'000}},
       true},
      {"256 KiB", {{RLIMIT_STACK, 256 * 1024}}, true},
      // Far below this even the dynamic loader may fail, before any check.
      {"32 KiB", {{RLIMIT_STACK, 32 * 1024}}, false},
  };
  auto http = LoopbackServer::Start(speedup_node::testutil::HttpHello);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeLaunch launch = LoggingTo(-1);
    launch.limits = c.limits;
    NodeProcess node(SPEEDUP_NODE_BIN, launch);
    const std::string addr = node.WaitAddress();
    if (!c.serves) {
      EXPECT_EQ(addr, "");
      EXPECT_EQ(node.Wait(), 2) << node.Output();
      EXPECT_THAT(node.Output(), HasSubstr("speedup_node: the stack limit (RLIMIT_STACK) leaves "));
      EXPECT_THAT(node.Output(),
                  HasSubstr("beyond the arguments and environment, and the node needs 64 KiB; "
                            "raise the limit (ulimit -s)\n"));
      continue;
    }
    ASSERT_NE(addr, "") << node.Output();
    EXPECT_THAT(RunProbe(addr, http->Address(), 2).out, HasSubstr(Successes(3, 3)));
    EXPECT_EQ(node.Stop(SIGTERM), 0) << node.Output();
  }
}

// Under a process limit (RLIMIT_NPROC, which binds an unprivileged user
// only) that leaves the node no thread to start, it serves as before: a
// connection costs no thread, so the limit is no reason to refuse one.
TEST(NodeLimits, NoThreadToBeHadRefusesNoConnection) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root: the node must run as another user for RLIMIT_NPROC to bind it";
  }
  // A user of this test alone, so that nothing else counts against its
  // limit.
  const uid_t uid = 2000000000u + static_cast<uid_t>(getpid() % 100000);
  constexpr rlim_t kLimit = 48;
  auto echo = LoopbackServer::Start(speedup_node::testutil::EchoAfterEof);
  auto http = LoopbackServer::Start(speedup_node::testutil::HttpHello);
  NodeLaunch launch;
  launch.args = {"-listen", "127.0.0.1:0", "-max", "16"};
  launch.key = kKey;
  launch.limits = {{RLIMIT_NPROC, kLimit}};
  launch.uid = uid;
  NodeProcess node(SPEEDUP_NODE_BIN, launch);
  const std::string addr = node.WaitAddress();
  if (addr.empty() && node.Wait(milliseconds(0)) >= 126) {
    GTEST_SKIP() << "cannot start the node as user " << uid << ": " << node.Output();
  }
  ASSERT_NE(addr, "") << node.Output();
  EXPECT_THAT(RunProbe(addr, http->Address(), 0).out, HasSubstr(Successes(1, 1)));

  // A relay that is open before the threads run out.
  proxy::SetHandshakeKey(kKey);
  proxy::DialPath path;
  path.PathNodes = {{"SpeedUpOn", "tlv", addr, ""}, {"App", "tlv", echo->Address(), ""}};
  auto [relay, rerr] = path.GetConn(base::Context::Background(), "tcp", echo->Address());
  ASSERT_FALSE(rerr) << rerr.Message();

  UserProcessFiller filler(uid, kLimit);
  ASSERT_TRUE(filler.filled());
  const e2e::ProcessResult served = RunProbe(addr, http->Address(), 2);
  EXPECT_THAT(served.out, HasSubstr(Successes(3, 3))) << served.err;
  EXPECT_EQ(node.Wait(milliseconds(0)), -1) << "the node ended: " << node.Output();
  EXPECT_THAT(node.Output(), Not(HasSubstr("refused")));

  // The relay opened before still carries bytes both ways.
  ASSERT_FALSE(relay->SetDeadline(base::Now() + std::chrono::seconds(10)));
  ASSERT_FALSE(base::WriteString(*relay, "still here").err);
  ASSERT_FALSE(relay->CloseWrite());
  std::string back;
  EXPECT_FALSE(base::ReadAll(*relay, back).err);
  EXPECT_EQ(back, "echo:still here");

  filler.Release();
  // The user's processes are gone once the filler has reaped them.
  const e2e::ProcessResult again = RunProbe(addr, http->Address(), 2);
  EXPECT_THAT(again.out, HasSubstr(Successes(3, 3))) << again.err;
  EXPECT_EQ(node.Stop(SIGTERM), 0) << node.Output();
  EXPECT_THAT(node.Output(), Not(HasSubstr(kKey)));
}

}  // namespace
