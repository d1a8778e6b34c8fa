#include "base/log_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace base::log {
namespace {

using namespace std::chrono_literals;

// A sink that a test can hold shut, as a reader of standard error that has
// stopped reading holds the writer. It opens by itself after ten seconds,
// so a failing test cannot hang. With `now_bytes` it also takes up to that
// many bytes per call without waiting (Output::write_now), none while shut.
class GateSink {
 public:
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True once the writer is blocked in the sink.
  bool WaitBlocked(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return blocked_; });
  }
  // Everything written so far, cut into lines.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    std::string_view text = written_;
    while (!text.empty()) {
      const size_t end = text.find('\n');
      const size_t len = end == std::string_view::npos ? text.size() : end + 1;
      out.emplace_back(text.substr(0, len));
      text.remove_prefix(len);
    }
    return out;
  }
  // How many times the writer called the sink, and write_now was called.
  int calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  int now_calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return now_calls_;
  }
  Output AsOutput(std::optional<size_t> now_bytes = std::nullopt) {
    Output out;
    out.sink = [this](std::string_view text) {
      std::unique_lock<std::mutex> lock(mu_);
      blocked_ = !open_;
      cv_.notify_all();
      cv_.wait_for(lock, 10s, [&] { return open_; });
      blocked_ = false;
      ++calls_;
      // The writer's calls end at a line's end.
      EXPECT_TRUE(text.ends_with('\n')) << text;
      written_ += text;
    };
    if (now_bytes) {
      out.write_now = [this, limit = *now_bytes](std::string_view text) {
        std::lock_guard<std::mutex> lock(mu_);
        ++now_calls_;
        const size_t n = open_ ? std::min(limit, text.size()) : 0;
        written_ += text.substr(0, n);
        return n;
      };
    }
    out.clock = [] { return Time{} + std::chrono::hours(24 * 365 * 50); };
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool blocked_ = false;
  int calls_ = 0;
  int now_calls_ = 0;
  std::string written_;
};

std::string Numbered(int i) {
  return "line " + std::to_string(i) + "\n";
}

TEST(LogQueue, LinesComeOutInOrder) {
  GateSink sink;
  std::vector<std::string> want;
  {
    Queue queue(sink.AsOutput(), {});
    for (int i = 0; i < 100; ++i) {
      queue.Push(Numbered(i));
      want.push_back(Numbered(i));
    }
    EXPECT_TRUE(queue.Flush(MonoNow() + 10s));
    EXPECT_EQ(sink.lines(), want);
    queue.Push("after the flush\n");
  }  // the destructor writes what is left
  want.push_back("after the flush\n");
  EXPECT_EQ(sink.lines(), want);
}

// Lines pushed under a hold still come out, in order, once the outermost
// hold ends: the wake-up they did not make is made then.
TEST(LogQueue, LinesPushedUnderAHoldAreWrittenWhenItEnds) {
  GateSink sink;
  Queue queue(sink.AsOutput(), {});
  std::vector<std::string> want;
  {
    HoldWakeups outer;
    {
      HoldWakeups inner;
      queue.Push(Numbered(0));
    }
    queue.Push(Numbered(1));
  }
  want = {Numbered(0), Numbered(1)};
  EXPECT_TRUE(queue.Flush(MonoNow() + 10s));
  EXPECT_EQ(sink.lines(), want);
}

// The thread whose hold ends writes the lines itself when the output takes
// them at once, with no wake-up of the writer; what the output does not
// take, the writer writes after it, in order, the cut line completed first.
TEST(LogQueue, AHoldsLinesGoOutFromItsThreadAndTheWriterFinishesThem) {
  struct Case {
    const char* name;
    size_t now_bytes;  // what the output takes at once
    int writer_calls;  // for the lines of the hold
  };
  const Case cases[] = {
      {"all at once", 1 << 20, 0},
      {"cut inside the second line", 10, 1},
      {"nothing at once", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateSink sink;
    Queue queue(sink.AsOutput(c.now_bytes), {});
    // Once this is flushed the writer has gone to sleep.
    queue.Push("before\n");
    ASSERT_TRUE(queue.Flush(MonoNow() + 10s));
    ASSERT_EQ(sink.calls(), 1);
    {
      HoldWakeups hold;
      for (int i = 0; i < 3; ++i) queue.Push(Numbered(i));
    }
    EXPECT_EQ(sink.now_calls(), 1);
    ASSERT_TRUE(queue.Flush(MonoNow() + 10s));
    EXPECT_EQ(sink.calls(), 1 + c.writer_calls);
    const std::vector<std::string> want = {"before\n", Numbered(0), Numbered(1), Numbered(2)};
    EXPECT_EQ(sink.lines(), want);
  }
}

TEST(LogQueue, AStalledOutputCostsLinesNotTheCallersAndTheCountIsReported) {
  GateSink sink;
  Queue queue(sink.AsOutput(1 << 20), {.lines = 4, .bytes = 1 << 20});
  sink.Close();
  queue.Push("taken by the writer\n");
  ASSERT_TRUE(sink.WaitBlocked(10s));
  // The writer is stuck: four lines fit, the rest are dropped, and none of
  // these calls waits for the output, nor does the end of a hold.
  {
    HoldWakeups hold;
    for (int i = 0; i < 10; ++i) queue.Push(Numbered(i));
  }
  EXPECT_EQ(queue.Dropped(), 6u);
  EXPECT_FALSE(queue.Flush(MonoNow() + 50ms));

  sink.Open();
  ASSERT_TRUE(queue.Flush(MonoNow() + 10s));
  queue.Push("later\n");
  ASSERT_TRUE(queue.Flush(MonoNow() + 10s));
  const std::vector<std::string> lines = sink.lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "taken by the writer\n");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[1 + i], Numbered(i));
  EXPECT_EQ(lines[5],
            FormatLine(Level::kWarning, "6 log lines dropped: the log output is not keeping up", {},
                       Time{} + std::chrono::hours(24 * 365 * 50), false));
  EXPECT_EQ(lines[6], "later\n");
  // The lines that waited behind the stalled one, and the count of those
  // dropped, went out in one call.
  EXPECT_EQ(sink.calls(), 3);
}

TEST(LogQueue, TheByteLimitHoldsLongLinesBack) {
  GateSink sink;
  Queue queue(sink.AsOutput(), {.lines = 100, .bytes = 64});
  sink.Close();
  queue.Push("x\n");
  ASSERT_TRUE(sink.WaitBlocked(10s));
  const std::string a = std::string(39, 'a') + "\n", b = std::string(39, 'b') + "\n",
                    c = std::string(19, 'c') + "\n";
  queue.Push(a);
  queue.Push(b);  // 80 bytes would not fit
  queue.Push(c);
  EXPECT_EQ(queue.Dropped(), 1u);
  sink.Open();
  ASSERT_TRUE(queue.Flush(MonoNow() + 10s));
  const std::vector<std::string> lines = sink.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], a);
  EXPECT_EQ(lines[2], c);
  EXPECT_NE(lines[3].find("1 log lines dropped"), std::string::npos);
}

TEST(LogQueue, InstalledQueueCarriesTheLoggersLines) {
  GateSink sink;
  const Output previous = SetOutput(sink.AsOutput());
  Queue& queue = InstallQueue();
  Infof("through the %s", "queue");
  ASSERT_TRUE(queue.Flush(MonoNow() + 10s));
  const std::vector<std::string> lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"through the queue\""), std::string::npos) << lines[0];
  // The queue stays (it is never destroyed); the logger goes back to the
  // output the test started with.
  SetOutput(previous);
}

// A writer thread that cannot start leaves the logger writing as before.
TEST(LogQueue, AQueueWhoseWriterCannotStartLeavesTheOutputAsItWas) {
  GateSink sink;
  const Output previous = SetOutput(sink.AsOutput());
  pthread_attr_t saved, huge;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  // Far more than any machine can map: no thread can start.
  ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 46), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  bool refused = false;
  try {
    (void)InstallQueue();
  } catch (const std::system_error&) {
    refused = true;
  }
  ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  EXPECT_TRUE(refused);
  Infof("still %s", "here");
  const std::vector<std::string> lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"still here\""), std::string::npos) << lines[0];
  SetOutput(previous);
}

}  // namespace
}  // namespace base::log
