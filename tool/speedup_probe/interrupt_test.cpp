#include "tool/speedup_probe/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/stop.h"
#include "tool/speedup_probe/probe.h"

namespace speedup_probe {
namespace {

// Signal dispositions and the stop request are process-wide and the stop
// cannot be taken back, so every case that sends a signal runs in a child
// of its own (a death test) and tells its verdict by its exit status or
// by the signal that killed it.

// Exit codes a child uses to say which check failed.
enum Verdict { kOk = 0, kWrongSignal = 1, kNoStop = 2, kStoppedTooSoon = 3, kWrongLines = 4 };

[[noreturn]] void ExitWith(Verdict v) {
  _exit(v);
}

struct SignalCase {
  const char* name;
  int sig;
};
const SignalCase kSignals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};

TEST(CatchInterrupts, FirstSignalIsRecordedAndRequestsTheStop) {
  for (const SignalCase& c : kSignals) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          CatchInterrupts();
          if (InterruptSignal() != 0) ExitWith(kWrongSignal);
          if (base::StopRequested()) ExitWith(kStoppedTooSoon);
          raise(c.sig);
          if (InterruptSignal() != c.sig) ExitWith(kWrongSignal);
          if (!base::StopRequested()) ExitWith(kNoStop);
          ExitWith(kOk);
        },
        ::testing::ExitedWithCode(kOk), "");
  }
}

// The second signal, of either kind, finds its default action: the process
// dies of it at once instead of recording it.
TEST(CatchInterrupts, SecondSignalEndsTheProcessAtOnce) {
  for (const SignalCase& first : kSignals) {
    for (const SignalCase& second : kSignals) {
      SCOPED_TRACE(std::string(first.name) + " then " + second.name);
      EXPECT_EXIT(
          {
            CatchInterrupts();
            raise(first.sig);
            raise(second.sig);
            ExitWith(kOk);
          },
          ::testing::KilledBySignal(second.sig), "");
    }
  }
}

// A script's background job inherits SIGINT ignored; it must stay so, and
// the other signal must still be caught without undoing that.
TEST(CatchInterrupts, SignalIgnoredOnEntryStaysIgnored) {
  EXPECT_EXIT(
      {
        signal(SIGINT, SIG_IGN);
        CatchInterrupts();
        raise(SIGINT);
        if (InterruptSignal() != 0) ExitWith(kWrongSignal);
        if (base::StopRequested()) ExitWith(kStoppedTooSoon);
        raise(SIGTERM);
        if (InterruptSignal() != SIGTERM) ExitWith(kWrongSignal);
        raise(SIGINT);  // still ignored after the handler reset the caught signals
        ExitWith(kOk);
      },
      ::testing::ExitedWithCode(kOk), "");
}

// Ends by the signal itself, not an exit status: also while the handler is
// still installed (no signal came), and while the signal is blocked.
TEST(EndAsKilledBy, DiesOfTheSignal) {
  for (const SignalCase& c : kSignals) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          CatchInterrupts();
          EndAsKilledBy(c.sig);
        },
        ::testing::KilledBySignal(c.sig), "");
    EXPECT_EXIT(
        {
          CatchInterrupts();
          raise(c.sig);
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, c.sig);
          sigprocmask(SIG_BLOCK, &set, nullptr);
          EndAsKilledBy(c.sig);
        },
        ::testing::KilledBySignal(c.sig), "");
  }
}

// Collects the lines it is given, as an output that never gives one up.
base::log::Output Collecting(std::vector<std::string>& lines, bool terminal) {
  base::log::Output look;
  look.terminal = terminal;
  look.clock = [] { return base::Time{} + std::chrono::hours(1); };
  return SilentAfterStop(look, [&lines](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
}

TEST(SilentAfterStop, PassesEveryLineAndTheLookUntilTheStop) {
  std::vector<std::string> lines;
  base::log::Output out = Collecting(lines, true);
  out.sink("one\n");
  out.sink("two\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n"}));
  EXPECT_TRUE(out.terminal);
  EXPECT_EQ(out.clock(), base::Time{} + std::chrono::hours(1));
}

TEST(SilentAfterStop, DropsEveryLineFromTheStopOn) {
  EXPECT_EXIT(
      {
        std::vector<std::string> lines;
        base::log::Output previous = base::log::SetOutput(Collecting(lines, false));
        base::log::Errorf("before %v", 1);
        base::RequestStop();
        base::log::Errorf("after %v", 2);
        base::log::Infof("after %v", 3);
        base::log::SetOutput(std::move(previous));
        const bool ok = lines.size() == 1 && lines[0].find("before 1") != std::string::npos;
        ExitWith(ok ? kOk : kWrongLines);
      },
      ::testing::ExitedWithCode(kOk), "");
}

// The stop can come while a probe is still on its way back, after its last
// line went out: such a probe finished and is counted, as the log shows
// it. One the stop overtook before that line, or whose line the stop cut
// off (a stalled log), is not, and its line is missing. Either way the
// report and the log agree.
TEST(RunProbes, AProbeCountsWhenItsLastLineWentOutBeforeTheStop) {
  enum class Stop { kAfterTheLine, kBeforeTheLine, kWhileTheLineWaits };
  struct Case {
    const char* name;
    Stop stop;
    uint64_t sent;
    size_t lines;
  } cases[] = {
      {"stop after the second probe's line", Stop::kAfterTheLine, 2, 2},
      {"stop before the second probe's line", Stop::kBeforeTheLine, 1, 1},
      {"stop while the second probe's line waits", Stop::kWhileTheLineWaits, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          std::vector<std::string> lines;
          base::log::Output look;
          base::log::Output previous =
              base::log::SetOutput(SilentAfterStop(look, [&lines, &c](std::string_view line) {
                if (c.stop == Stop::kWhileTheLineWaits && line.find("probe 2") != line.npos) {
                  base::RequestStop();
                  return false;  // given up, as a stopped write gives it up
                }
                lines.emplace_back(line);
                return true;
              }));
          int probe = 0;
          const ProbeRun run = RunProbes(5, [&] {
            ++probe;
            if (probe == 2 && c.stop == Stop::kBeforeTheLine) base::RequestStop();
            base::log::Infof("probe %v, cost:%v", probe, probe);
            if (probe == 2) base::RequestStop();
            return int64_t{probe};
          });
          base::log::SetOutput(std::move(previous));
          if (probe != 2) ExitWith(kStoppedTooSoon);
          if (run.probesSent != c.sent || run.dialCosts.size() != c.sent) ExitWith(kNoStop);
          ExitWith(lines.size() == c.lines ? kOk : kWrongLines);
        },
        ::testing::ExitedWithCode(kOk), "");
  }
}

}  // namespace
}  // namespace speedup_probe
