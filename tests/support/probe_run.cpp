/*
 * Puts the binary's path ahead of its arguments, hands the run to RunProcess and parses the
 * captured standard error into log lines.
 */
#include "tests/support/probe_run.h"

namespace e2e {

ProbeOutput RunProbe(const std::string& binary, const std::vector<std::string>& args,
                     const std::string& key, std::chrono::milliseconds limit,
                     const ProcessOptions& options) {
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  ProbeOutput run;
  run.result = RunProcess(argv, {{"SPEEDUP_HANDSHAKE_KEY", key}}, limit, options);
  // On a terminal run log stays empty; the raw text is still in result.err.
  if (!options.stderr_terminal) run.log = ParseLogLines(run.result.err);
  return run;
}

std::vector<std::string> Messages(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.msg());
  return out;
}

}  // namespace e2e
