// The probe tool: options, one timed dial through the speed-up path, the
// statistics and the report.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/flags.h"

namespace speedup_probe {

// Default addresses of the entry node, the exit node and the target.
inline constexpr const char* kDefaultSpeedupOn = "127.0.0.1:10300";
inline constexpr const char* kDefaultSpeedupOff = "127.0.0.1:10300";
inline constexpr const char* kDefaultServer = "127.0.0.1:80";

// The probe's options, registered in their order on a FlagSet; each holds
// its option's value once the set has parsed.
struct ProbeOptions {
  std::string* pSpeedupOn;
  std::string* pSpeedupOff;
  std::string* pServer;
  int64_t* pCount;
  bool* pIoCopy;
};
ProbeOptions RegisterOptions(base::FlagSet& flags);

// One probe: dials l2pop through speedupOn and speedupOff and returns the
// dial cost in whole milliseconds, or -1 when the dial failed. With ioCopy
// it also exchanges an HTTP request over the connection; that never
// changes the result.
int64_t TestSpeedupLink(const std::string& speedupOn, const std::string& speedupOff,
                        const std::string& l2pop, bool ioCopy);

// min, max, avg and the population standard deviation; all 0 for no costs.
std::tuple<double, double, double, double> calculateStats(std::span<const int64_t> dialCosts);

// Number of probes a run makes for a repeat count t: t + 1, none when t is
// negative. Unsigned so that t = INT64_MAX still has a count.
uint64_t TotalProbes(int64_t t);

// Writes the report, one call of writeLine per line. `totalProbes` counts
// the probes that finished: all of them, unless an interrupt came.
void PrintReport(std::string_view l2pop, uint64_t totalProbes, std::span<const int64_t> dialCosts,
                 const std::function<void(std::string_view)>& writeLine);

// The probes of a run, one after another: `probe` returns a dial cost, or a
// negative number for a failed dial. No probe starts after the stop
// request (interrupt.h); the one in flight counts only when its last log
// line went out before the stop (LastLineBeforeStop). When no memory is
// left for another dial cost the run ends before the probe that would
// need it.
struct ProbeRun {
  uint64_t probesSent = 0;         // the probes that finished
  std::vector<int64_t> dialCosts;  // of those that succeeded, in order
  bool outOfMemory = false;        // the run ended early for want of memory
};
ProbeRun RunProbes(uint64_t totalProbes, const std::function<int64_t()>& probe);

// The whole program: options, probes, report. Returns the exit status.
//
// On SIGINT or SIGTERM (interrupt.h) it starts no further probe and
// abandons the one in flight: that probe's connection closes at once, it
// is counted neither as successful nor as failed, and nothing more is
// logged. The report then covers the probes that finished, "probes sent"
// counting only them, and the process ends as killed by that signal
// instead of returning. It returns 1 instead of 0 when the run ended early
// for want of memory or standard output refused the report.
int Main(int argc, char** argv);

}  // namespace speedup_probe
