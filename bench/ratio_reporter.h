// A Google Benchmark reporter that prints as usual and keeps each
// benchmark's CPU time per iteration (less disturbed than wall time on a
// shared machine), so a program can end with ratios against a reference
// measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // "ratio <what> / <reference> = N", or nothing when either is missing.
  void PrintRatio(const std::string& what, const std::string& reference) const {
    const auto a = times_.find(what);
    const auto b = times_.find(reference);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("ratio %-20s / %-20s = %7.2f\n", what.c_str(), reference.c_str(),
                a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
};

// A benchmark program's main: runs what the command line asks for, then
// prints each (what, reference) ratio. Returns the exit status.
inline int RunWithRatios(int argc, char** argv,
                         const std::vector<std::pair<std::string, std::string>>& ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [what, reference] : ratios) reporter.PrintRatio(what, reference);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
