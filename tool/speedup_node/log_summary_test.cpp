#include "tool/speedup_node/log_summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/testing/log_capture.h"
#include "tool/speedup_node/testing/wait_until.h"

namespace speedup_node {
namespace {

using std::chrono::milliseconds;
using testutil::WaitUntil;

TEST(LogSummary, AFloodCostsOneLinePerWindowAndALoneEventIsWrittenAtOnce) {
  base::testutil::LogCapture log;
  LogSummary summary(milliseconds(200));
  for (int i = 0; i < 1000; ++i) summary.Warn("refusals", "refused #" + std::to_string(i));
  summary.Warn("accept errors", "accept failed");
  // The first of each kind at once, the rest of the flood as one count.
  EXPECT_EQ(log.Count({"refused #0"}), 1);
  EXPECT_EQ(log.Count({"accept failed"}), 1);
  EXPECT_EQ(log.lines().size(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return log.lines().size() == 3; }));
  EXPECT_EQ(
      log.Count({"level=warning", "999 more refusals in the last", "the latest: refused #999"}), 1)
      << log.lines()[2];
  // A quiet window closes without a line; the next event is written as it is.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(log.lines().size(), 3u);
  summary.Warn("refusals", "refused again");
  EXPECT_EQ(log.Count({"refused again"}), 1);
  EXPECT_EQ(log.lines().size(), 4u);
}

// Events that keep coming across many windows: one line per window, and
// every event is either written or counted.
TEST(LogSummary, AFloodThatGoesOnStaysAtOneLinePerWindow) {
  base::testutil::LogCapture log;
  constexpr int kEvents = 600;
  const auto start = std::chrono::steady_clock::now();
  {
    LogSummary summary(milliseconds(100));
    for (int i = 0; i < kEvents; ++i) {
      summary.Warn("refusals", "refused #" + std::to_string(i));
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  const auto windows = (std::chrono::steady_clock::now() - start) / milliseconds(100) + 1;
  const std::vector<std::string> lines = log.lines();
  EXPECT_LE(static_cast<int64_t>(lines.size()), windows + 1);
  int64_t accounted = 0;
  for (const std::string& line : lines) {
    const size_t more = line.find(" more refusals");
    if (more == std::string::npos) {
      ++accounted;
      continue;
    }
    const size_t digits = line.rfind('"', more) + 1;
    accounted += std::stoll(line.substr(digits, more - digits));
  }
  EXPECT_EQ(accounted, kEvents);
}

TEST(LogSummary, CountsStillOpenAreWrittenAtTheEnd) {
  base::testutil::LogCapture log;
  {
    LogSummary summary(std::chrono::hours(1));
    summary.Warn("refusals", "first");
    summary.Warn("refusals", "second");
    summary.Warn("refusals", "third");
  }
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.Count({"2 more refusals", "the latest: third"}), 1);
}

}  // namespace
}  // namespace speedup_node
