#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/fd_capture.h"
#include "base/testing/log_capture.h"

namespace base::log {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// 2026-12-16T02:04:05Z.
const Time kInstant =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + hours(2) + minutes(4) + seconds(5);

// Counts how often the formatter renders it, to show what was formatted.
struct Counted {
  int* renders;
};
void AppendValue(std::string& out, const Counted& value, const FormatSpec&) {
  ++*value.renders;
  out += "counted";
}

// Pins the zone to `tz` for the fixture's life and puts the previous zone back.
class ZoneFixture : public testing::Test {
 protected:
  void SetZone(const char* tz) {
    if (!saved_) {
      const char* old = std::getenv("TZ");
      saved_ = old ? std::optional<std::string>(old) : std::optional<std::string>(std::string());
      had_tz_ = old != nullptr;
    }
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      if (had_tz_) {
        setenv("TZ", saved_->c_str(), 1);
      } else {
        unsetenv("TZ");
      }
      tzset();
    }
  }

 private:
  std::optional<std::string> saved_;
  bool had_tz_ = false;
};

// Captures lines with a fixed clock in UTC.
class CaptureFixture : public ZoneFixture {
 protected:
  void SetUp() override {
    SetZone("UTC0");
    capture_.emplace([] { return kInstant; });
  }
  void TearDown() override {
    capture_.reset();
    ZoneFixture::TearDown();
  }
  std::vector<std::string> Lines() { return capture_->lines(); }

 private:
  std::optional<testutil::LogCapture> capture_;
};

struct LineCase {
  Level level;
  std::string message;
  std::vector<Field> fields;
  std::string want;  // after the time field
};

TEST_F(ZoneFixture, KeyValueLineQuotingAndOrder) {
  SetZone("UTC0");
  const LineCase cases[] = {
      {Level::kInfo, "dial done", {}, "level=info msg=\"dial done\""},
      {Level::kError, "failed", {{"alarm", "msg"}}, "level=error msg=failed alarm=msg"},
      {Level::kWarning, "", {}, "level=warning msg="},
      {Level::kDebug, "x", {}, "level=debug msg=x"},
      {Level::kTrace, "x", {}, "level=trace msg=x"},
      {Level::kInfo, "aZ09-./@^_+", {}, "level=info msg=aZ09-./@^_+"},
      {Level::kInfo, "a:b", {}, "level=info msg=\"a:b\""},
      {Level::kInfo, "a=b", {}, "level=info msg=\"a=b\""},
      {Level::kInfo,
       "say \"hi\"\n\tback\\slash",
       {},
       "level=info msg=\"say \\\"hi\\\"\\n\\tback\\\\slash\""},
      {Level::kInfo, "caf\xc3\xa9", {}, "level=info msg=\"caf\xc3\xa9\""},
      {Level::kInfo, "bad\xff", {}, "level=info msg=\"bad\\xff\""},
      {Level::kInfo,
       "m",
       {{"zeta", "1"}, {"alpha", "two words"}, {"Mid", ""}},
       "level=info msg=m Mid= alpha=\"two words\" zeta=1"},
      {Level::kInfo, "m", {{"k", "first"}, {"k", "second"}}, "level=info msg=m k=second"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(c.level, c.message, c.fields, kInstant, false),
              "time=\"2026-12-16T02:04:05Z\" " + c.want + "\n");
  }
}

TEST_F(ZoneFixture, TimeIsLocalWithWholeSecondsAndOffset) {
  const struct {
    const char* tz;
    std::string time;
  } cases[] = {
      {"UTC0", "2026-12-16T02:04:05Z"},
      {"<+0530>-5:30", "2026-12-16T07:34:05+05:30"},
      {"<-03>3", "2026-12-15T23:04:05-03:00"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(FormatLine(Level::kInfo, "m", {}, kInstant + milliseconds(999), false),
              "time=\"" + c.time + "\" level=info msg=m\n")
        << c.tz;
  }
}

// Lines written one after another, as a run writes them: each shows its own
// second in the zone of the moment, across a change of offset, a clock
// stepping back and zones switched within one second.
TEST_F(ZoneFixture, TimeFollowsEachSecondAndEachZoneChange) {
  const char* const kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
  // Summer time begins 2026-03-29 at 01:00 UTC.
  const Time beforeChange = std::chrono::sys_days{std::chrono::year{2026} / 3 / 29} + hours(0) +
                            minutes(59) + seconds(59);
  const struct {
    const char* tz;
    Time at;
    std::string time;
  } steps[] = {
      {kCentralEurope, beforeChange, "2026-03-29T01:59:59+01:00"},
      {kCentralEurope, beforeChange + milliseconds(999), "2026-03-29T01:59:59+01:00"},
      {kCentralEurope, beforeChange + seconds(1), "2026-03-29T03:00:00+02:00"},
      {kCentralEurope, beforeChange + seconds(1) + milliseconds(1), "2026-03-29T03:00:00+02:00"},
      {kCentralEurope, beforeChange + milliseconds(500), "2026-03-29T01:59:59+01:00"},
      {"UTC0", beforeChange + milliseconds(500), "2026-03-29T00:59:59Z"},
      {"<-03>3", beforeChange + milliseconds(500), "2026-03-28T21:59:59-03:00"},
      {kCentralEurope, beforeChange + milliseconds(500), "2026-03-29T01:59:59+01:00"},
      {kCentralEurope, kInstant, "2026-12-16T03:04:05+01:00"},
  };
  for (const auto& step : steps) {
    SetZone(step.tz);
    EXPECT_EQ(FormatLine(Level::kInfo, "m", {}, step.at, false),
              "time=\"" + step.time + "\" level=info msg=m\n")
        << step.tz << " " << step.time;
  }
}

TEST(LogTest, TerminalLine) {
  const Time at = ProcessStart() + seconds(12) + milliseconds(900);
  EXPECT_EQ(FormatLine(Level::kInfo, "dial done", {{"b", "x y"}, {"alarm", "msg"}}, at, true),
            "\x1b[36mINFO\x1b[0m[0012] dial done" + std::string(44 - 9, ' ') +
                " \x1b[36malarm\x1b[0m=msg \x1b[36mb\x1b[0m=\"x y\"\n");

  const struct {
    Level level;
    std::string head;
  } levels[] = {
      {Level::kError, "\x1b[31mERRO\x1b[0m"}, {Level::kWarning, "\x1b[33mWARN\x1b[0m"},
      {Level::kInfo, "\x1b[36mINFO\x1b[0m"},  {Level::kDebug, "\x1b[37mDEBU\x1b[0m"},
      {Level::kTrace, "\x1b[37mTRAC\x1b[0m"},
  };
  for (const auto& l : levels) {
    // Padding counts characters: the two-byte é is one.
    EXPECT_EQ(FormatLine(l.level, "caf\xc3\xa9", {}, ProcessStart() + seconds(12345), true),
              l.head + "[12345] caf\xc3\xa9" + std::string(40, ' ') + "\n");
  }
  const std::string long_message(60, 'x');
  EXPECT_EQ(FormatLine(Level::kInfo, long_message, {}, ProcessStart(), true),
            "\x1b[36mINFO\x1b[0m[0000] " + long_message + "\n");
}

// A peer's bytes in a message must not act on the terminal: escapes,
// cursor moves, a CR that overwrites the line, hidden or reordering
// characters. Text, tabs and line ends look as they are.
TEST(LogTest, TerminalLineNeutralisesTheMessage) {
  const std::string head = "\x1b[36mINFO\x1b[0m[0000] ";
  const struct {
    std::string message;
    std::string shown;  // the message as the line shows it
  } cases[] = {
      {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\nbody\tcol\n",
       "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nbody\tcol\n"},
      {"\x1b]2;owned\a\x1b[2J", "\\x1b]2;owned\\a\\x1b[2J"},
      {"ok\rfake", "ok\\rfake"},
      {"left \xe2\x80\xae right", "left \\u202e right"},
      {"\xc2\x9b"
       "31m\x7f",
       "\\u009b31m\\x7f"},
      {"no-break\xc2\xa0space", "no-break\xc2\xa0space"},
      {"bad\xff", "bad\\xff"},
  };
  for (const auto& c : cases) {
    std::string want = head + c.shown;
    // Padding counts what the line shows: an escape is as wide as it is long.
    size_t chars = 0;
    for (unsigned char ch : c.shown) chars += (ch & 0xC0) != 0x80 ? 1 : 0;
    if (chars < 44) want.append(44 - chars, ' ');
    EXPECT_EQ(FormatLine(Level::kInfo, c.message, {}, ProcessStart(), true), want + "\n")
        << c.shown;
  }
  // Field values are quoted as off a terminal; keys are terminal text too.
  EXPECT_EQ(FormatLine(Level::kError, "m", {{"k\x1b", "\x1b[2J"}}, ProcessStart(), true),
            "\x1b[31mERRO\x1b[0m[0000] m" + std::string(43, ' ') +
                " \x1b[31mk\\x1b\x1b[0m=\"\\x1b[2J\"\n");
}

// Messages that take every way through the line builder: bare and quoted
// values, escapes, padding, and lines longer than the padding.
const std::vector<std::string>& LongMessages() {
  static const std::vector<std::string> messages = {
      "",
      "bare-value_1.2",
      "response:HTTP/1.0 200 OK\r\n\r\nhello \"w\"\n",
      std::string("response:\x00\xff\xc3\xa9\x1b]2;t\a\r\xe2\x80\xae", 20),
      "response:" + std::string(300, '\0'),
      "response:" + std::string(300, '\xff'),
      std::string(100, 'x'),
  };
  return messages;
}

// WriteLong builds its line in the message's buffer by another road than
// Write; the lines must not differ by a byte.
TEST_F(ZoneFixture, WriteLongWritesWhatWriteWrites) {
  SetZone("<+0530>-5:30");
  const Time at = ProcessStart() + seconds(7);
  for (bool terminal : {false, true}) {
    for (const auto& fields : {std::vector<Field>{}, std::vector<Field>{{"omitted_bytes", "12"}},
                               std::vector<Field>{{"z", "a b"}, {"alarm", "msg"}}}) {
      for (const std::string& message : LongMessages()) {
        testutil::LogCapture capture([at] { return at; }, terminal);
        Write(Level::kWarning, message, fields);
        EXPECT_FALSE(WriteLong(Level::kWarning, std::string(message), fields));
        EXPECT_FALSE(WriteLong(Level::kDebug, std::string(message), fields));
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], lines[0]) << "terminal " << terminal;
        EXPECT_EQ(lines[0], FormatLine(Level::kWarning, message, fields, at, terminal));
      }
    }
  }
}

// After ReserveLongLine the buffer is never moved, whatever the bytes: the
// line reaches the sink from the very buffer the message filled, so no
// second copy of it ever existed. And the room made is the line's, not a
// worst case: a few dozen bytes more at most, never four times the text.
TEST_F(ZoneFixture, WriteLongBuildsTheLineInTheReservedBuffer) {
  SetZone("<+0530>-5:30");                                  // the longest time field
  const Time far = ProcessStart() + hours(24 * 365 * 200);  // the longest counter
  const Field field{"omitted_bytes", "18446744073709551615"};
  const std::string worst[] = {
      std::string(5000, '\0'),             // four bytes for each
      std::string(5000, '\xff'),           // four bytes for each
      std::string(2500, '\x80') + "\xc2",  // invalid, and a cut-off rune
      std::string(100, '"'),
      std::string(5000, 'a'),  // bare
      "",
  };
  constexpr size_t kHeadRoom = 64;
  for (bool terminal : {false, true}) {
    for (const std::string& text : worst) {
      SCOPED_TRACE(::testing::Message()
                   << "terminal " << terminal << ", " << text.size() << " bytes");
      const char* seen = nullptr;
      std::string line;
      Output out;
      out.sink = [&](std::string_view l) {
        seen = l.data();
        line = l;
      };
      out.terminal = terminal;
      out.clock = [far] { return far; };
      Output previous = SetOutput(std::move(out));
      std::string message = text;
      const Error reserved = ReserveLongLine(message, {field});
      const size_t capacity = message.capacity();
      const char* buffer = message.data();
      const Error written = WriteLong(Level::kWarning, std::move(message), {field});
      SetOutput(std::move(previous));
      EXPECT_FALSE(reserved);
      EXPECT_FALSE(written);
      EXPECT_EQ(seen, buffer);
      EXPECT_EQ(line, FormatLine(Level::kWarning, text, {field}, far, terminal));
      EXPECT_LE(capacity, line.size() + kHeadRoom);
    }
  }
}

TEST_F(CaptureFixture, WritesEnabledLevelsWithoutFormattingTheRest) {
  int renders = 0;
  Debugf("debug %v", Counted{&renders});
  Tracef("trace %v", Counted{&renders});
  WithField("alarm", "msg").Debugf("debug %v", Counted{&renders});
  EXPECT_EQ(renders, 0);
  EXPECT_TRUE(Lines().empty());
  Write(Level::kDebug, "direct", {});
  EXPECT_TRUE(Lines().empty());

  Infof("info %v", Counted{&renders});
  Warnf("warn %d", 7);
  WithField("alarm", "msg").Errorf("DialTcpWithOnePath failed: %v", Error::New("EOF"));
  EXPECT_EQ(renders, 1);
  const std::vector<std::string> want = {
      "time=\"2026-12-16T02:04:05Z\" level=info msg=\"info counted\"\n",
      "time=\"2026-12-16T02:04:05Z\" level=warning msg=\"warn 7\"\n",
      "time=\"2026-12-16T02:04:05Z\" level=error msg=\"DialTcpWithOnePath failed: EOF\" "
      "alarm=msg\n",
  };
  EXPECT_EQ(Lines(), want);
  EXPECT_TRUE(Enabled(Level::kError) && Enabled(Level::kWarning) && Enabled(Level::kInfo));
  EXPECT_FALSE(Enabled(Level::kDebug) || Enabled(Level::kTrace));
}

TEST_F(CaptureFixture, AMutedThreadWritesNothingUntilItsLastMuteEnds) {
  int renders = 0;
  {
    MuteThisThread outer;
    {
      MuteThisThread inner;
      WithField("alarm", "msg").Errorf("inner %v", Counted{&renders});
    }
    Errorf("outer %v", Counted{&renders});
    Write(Level::kWarning, "direct", {});
    EXPECT_FALSE(WriteLong(Level::kError, std::string("long")));
    EXPECT_FALSE(Enabled(Level::kError));
    // Other threads log as before.
    std::thread([] { Warnf("from another thread"); }).join();
  }
  Errorf("after %v", Counted{&renders});
  EXPECT_EQ(renders, 1);
  const std::vector<std::string> want = {
      "time=\"2026-12-16T02:04:05Z\" level=warning msg=\"from another thread\"\n",
      "time=\"2026-12-16T02:04:05Z\" level=error msg=\"after counted\"\n",
  };
  EXPECT_EQ(Lines(), want);
}

TEST(LogTest, ConcurrentWritersNeverShareTheSink) {
  // The sink copies byte by byte and yields, so an unserialised logger would
  // both overlap calls and interleave bytes.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::string captured;
  Output out;
  out.sink = [&](std::string_view line) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    for (char c : line) {
      captured += c;
      if (c == ' ') std::this_thread::yield();
    }
    inside.fetch_sub(1);
  };
  out.clock = [] { return kInstant; };
  Output previous = SetOutput(std::move(out));

  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        WithField("writer", std::to_string(t)).Infof("line %d of writer %d with some words", i, t);
      }
    });
  }
  for (auto& th : threads) th.join();
  SetOutput(std::move(previous));

  EXPECT_FALSE(overlapped);
  int seen[kThreads] = {};
  size_t start = 0;
  int count = 0;
  while (start < captured.size()) {
    const size_t end = captured.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = captured.substr(start, end - start);
    int t = -1;
    for (int w = 0; w < kThreads; ++w) {
      if (line.ends_with("writer=" + std::to_string(w))) t = w;
    }
    ASSERT_GE(t, 0) << line;
    // Each writer's lines arrive whole and in its own order.
    const std::string msg = "msg=\"line " + std::to_string(seen[t]) + " of writer " +
                            std::to_string(t) + " with some words\" writer=";
    EXPECT_NE(line.find(msg), std::string::npos) << line;
    ++seen[t];
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogTest, DefaultOutputWritesWholeLinesToStandardError) {
  const std::string got = testutil::CaptureOutput(2, [] {
    Output previous = SetOutput(DefaultOutput());
    WithField("alarm", "msg").Errorf("to %s", "stderr");
    SetOutput(std::move(previous));
  });
  // A pipe is no terminal, so the line is key=value with the current time.
  EXPECT_TRUE(got.starts_with("time=\"")) << got;
  EXPECT_TRUE(got.ends_with("\" level=error msg=\"to stderr\" alarm=msg\n")) << got;
  EXPECT_EQ(got.find('\n'), got.size() - 1) << got;
}

}  // namespace
}  // namespace base::log
