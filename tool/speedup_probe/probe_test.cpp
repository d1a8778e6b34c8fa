/*
 * Checks the probe's option table, statistics, report text and run loop without dialing, then one
 * timed dial against a test node. Stats and Report turn results into text, so that cases compare
 * as plain strings. RunProbes is fed lambdas in place of dials, which tests its counting apart
 * from TestSpeedupLink. The memory limit is set in a child process, and the log output is put back
 * after use.
 */
#include "tool/speedup_probe/probe.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "L1_proxy/pkg/proxy/handshake_key.h"
#include "L1_proxy/pkg/proxy/testing/ga_node.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "tool/speedup_probe/io_copy.h"

namespace speedup_probe {
namespace {

TEST(ProbeOptions, UsageListsThemInByteOrderWithDefaults) {
  base::FlagSet flags("./speedup_probe");
  RegisterOptions(flags);
  // Registration runs on, off, l2pop, t, ioCopy, so this text proves the sorting: off comes before
  // on because f sorts before n. A false default is not printed.
  EXPECT_EQ(flags.Usage(),
            "Usage of ./speedup_probe:\n"
            "  -ioCopy\n"
            "    \tioCopy content\n"
            "  -l2pop string\n"
            "    \tl2pop server (default \"127.0.0.1:80\")\n"
            "  -off string\n"
            "    \tspeed up off (default \"127.0.0.1:10300\")\n"
            "  -on string\n"
            "    \tspeed up on (default \"127.0.0.1:10300\")\n"
            "  -t int\n"
            "    \trepeat count (default 1)\n");
}

TEST(ProbeOptions, EachOptionReachesItsValue) {
  base::FlagSet flags("./speedup_probe");
  const ProbeOptions options = RegisterOptions(flags);
  // The -1 must be taken as the value of -t although it starts with a dash; -ioCopy takes no
  // value.
  const std::vector<std::string> args = {"-on", "a:1", "-off", "b:2",    "-l2pop",
                                         "c:3", "-t",  "-1",   "-ioCopy"};
  ASSERT_EQ(flags.Parse(args).outcome, base::FlagSet::Outcome::kOk);
  EXPECT_EQ(*options.pSpeedupOn, "a:1");
  EXPECT_EQ(*options.pSpeedupOff, "b:2");
  EXPECT_EQ(*options.pServer, "c:3");
  EXPECT_EQ(*options.pCount, -1);
  EXPECT_TRUE(*options.pIoCopy);
}

// Three decimals make exact comparison possible: 8.16496... becomes 8.165.
std::string Stats(const std::vector<int64_t>& costs) {
  const auto [min, max, avg, stddev] = calculateStats(costs);
  return base::Sprintf("%.3f %.3f %.3f %.3f", min, max, avg, stddev);
}

TEST(CalculateStats, PopulationDeviationOverTheCosts) {
  // For 10, 20, 30 the squared differences sum to 200; dividing by 3 gives a root of 8.165, where
  // a sample deviation would divide by 2 and give 10. The last case starts at its maximum, so the
  // minimum has to move down from the first cost.
  const struct {
    std::vector<int64_t> costs;
    const char* expected;  // min max avg stddev
  } cases[] = {
      {{}, "0.000 0.000 0.000 0.000"},
      {{7}, "7.000 7.000 7.000 0.000"},
      {{0}, "0.000 0.000 0.000 0.000"},
      {{10, 20, 30}, "10.000 30.000 20.000 8.165"},
      {{1, 2}, "1.000 2.000 1.500 0.500"},
      {{3, 3, 4}, "3.000 4.000 3.333 0.471"},
      {{30, 10, 20}, "10.000 30.000 20.000 8.165"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Stats(c.costs), c.expected) << base::Sprintf("%v", c.costs);
  }
}

// Also checks the number of calls: three lines always, two more only when there is a cost to
// describe.
std::string Report(std::string_view l2pop, uint64_t total, const std::vector<int64_t>& costs) {
  std::string out;
  int writes = 0;
  PrintReport(l2pop, total, costs, [&](std::string_view line) {
    out += line;
    ++writes;
  });
  // One write per line, so report and log lines interleave in order.
  EXPECT_EQ(writes, costs.empty() ? 3 : 5);
  return out;
}

TEST(PrintReport, LinesForNoneSomeAndAllFailed) {
  EXPECT_EQ(Report("127.0.0.1:80", 0, {}),
            "\nTCP dial statistics for 127.0.0.1:80:\n"
            "    0 probes sent.\n"
            "    0 successful, 0 failed.\n");
  EXPECT_EQ(Report("host:80", 3, {}),
            "\nTCP dial statistics for host:80:\n"
            "    3 probes sent.\n"
            "    0 successful, 3 failed.\n");
  // Failures are not passed in but derived, 4 - 3 = 1. The subtraction is unsigned, so the total
  // must not be smaller than the number of costs.
  EXPECT_EQ(Report("[::1]:80", 4, {10, 20, 30}),
            "\nTCP dial statistics for [::1]:80:\n"
            "    4 probes sent.\n"
            "    3 successful, 1 failed.\n"
            "    Approximate dial times in milli-seconds:\n"
            "        Minimum = 10.000ms, Maximum = 30.000ms, Average = 20.000ms, "
            "StdDev = 8.165ms\n");
}

TEST(TotalProbes, CountsTPlusOneAndNoneForNegative) {
  EXPECT_EQ(TotalProbes(-1), 0u);
  EXPECT_EQ(TotalProbes(std::numeric_limits<int64_t>::min()), 0u);
  EXPECT_EQ(TotalProbes(0), 1u);
  EXPECT_EQ(TotalProbes(1), 2u);
  // The sum is 2^63, one more than int64_t holds, so the cast to unsigned has to come before the
  // addition.
  EXPECT_EQ(TotalProbes(std::numeric_limits<int64_t>::max()), 9223372036854775808u);
}

TEST(RunProbes, CountsEveryProbeAndKeepsTheCostsOfTheSuccessfulInOrder) {
  // Zero is a successful dial under one millisecond; only negative results fail. Both -1 entries
  // still count as sent, giving five probes and three costs.
  const std::vector<int64_t> results = {5, -1, 0, 12, -1};
  size_t next = 0;
  const ProbeRun run = RunProbes(results.size(), [&] { return results[next++]; });
  EXPECT_EQ(next, results.size());
  EXPECT_EQ(run.probesSent, 5u);
  EXPECT_EQ(run.dialCosts, (std::vector<int64_t>{5, 0, 12}));
  EXPECT_FALSE(run.outOfMemory);
  EXPECT_EQ(RunProbes(0, [] { return int64_t{1}; }).probesSent, 0u);
}

// A long run under a memory limit: when the list of costs cannot grow, the
// run ends with what it has instead of ending the process.
TEST(RunProbes, EndsWhenNoMemoryIsLeftForAnotherCost) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit here";
#endif
  // The limit binds only the child that EXPECT_EXIT starts. The list doubles, and old and new
  // blocks exist together while it grows: going from 32 MiB to 64 MiB would need 96, so growth
  // fails by then. Exit status 3 means the limit could not be set, 4 a wrong result.
  EXPECT_EXIT(
      {
        // What the process maps now, and 64 MiB more: room for a few
        // million costs, not for the billion asked for.
        rlimit limit{};
        std::ifstream status("/proc/self/status");
        std::string word;
        long vm_kib = 0;
        while (status >> word && word != "VmSize:") {
        }
        status >> vm_kib;
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(vm_kib + 64 * 1024) * 1024;
        if (vm_kib == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        uint64_t calls = 0;
        const ProbeRun run = RunProbes(1000000000, [&calls] {
          // Counted apart from probesSent, to expose a probe that ran but was not counted.
          ++calls;
          return int64_t{7};
        });
        // No probe ran whose cost could not be kept.
        const bool kept = !run.dialCosts.empty() && run.probesSent == run.dialCosts.size() &&
                          calls == run.probesSent && run.dialCosts.back() == 7;
        _exit(run.outOfMemory && kept ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// The dial time covers the dialer's own log line: a log that is slow to take
// it shows in the cost, which the probe's line then carries.
TEST(TestSpeedupLink, TheCostCoversTheDialersOwnLogLine) {
  // TestSpeedupLink takes no key, so it must be set before the dial, and the node gets the same
  // one.
  const std::string key = "probe-test-key-0123456789";
  proxy::SetHandshakeKey(key);
  proxy::testutil::GaNode node(key, proxy::testutil::GaResponse(0, 0, ""));
  std::vector<std::string> lines;
  base::log::Output slow;
  slow.sink = [&lines](std::string_view line) {
    // Only the dialer's line is delayed. The probe's own line is written after the second clock
    // reading and could not show in the cost.
    if (line.find("GetConn success") != line.npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    lines.emplace_back(line);
  };
  slow.clock = base::Now;
  base::log::Output previous = base::log::SetOutput(slow);
  const int64_t cost = TestSpeedupLink(node.Address(), "off.test:1", "app.test:80", false);
  // The sink refers to the local list of lines, so it must be out of use before the test returns.
  base::log::SetOutput(std::move(previous));

  // A lower bound, since the dial adds its own time; cutting to whole milliseconds cannot take a
  // wait of at least 300 below 300.
  EXPECT_GE(cost, 300);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("GetConn success"), std::string::npos) << lines[0];
  // The comma ends the number, so that a cost of 300 does not match 3001.
  EXPECT_NE(lines[1].find("cost:" + std::to_string(cost) + ","), std::string::npos) << lines[1];
}

TEST(TransRate, BytesPerMillisecondOrMinusOne) {
  // A time of zero or less gives -1 instead of a division; zero bytes in a positive time is a real
  // rate of 0.
  const struct {
    int64_t written, ms;
    const char* expected;
  } cases[] = {
      {1000, 4, "250"}, {1000, 3, "333.3333333333333"}, {0, 5, "0"}, {1000, 0, "-1"},
      {1000, -2, "-1"}, {3000000, 2, "1.5e+06"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Sprintf("%v", TransRate(c.written, c.ms)), c.expected);
  }
}

}  // namespace
}  // namespace speedup_probe
