// Runs a program as a child process and collects what it printed.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct ProcessResult {
  int exit_status = -1;  // -1 when killed by a signal or the time limit
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
  std::chrono::milliseconds elapsed{0};
};

// Runs argv[0] with the arguments, the current environment plus `env`
// (an empty value unsets the variable), and no standard input. Kills the
// child when it outlives `limit`.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         std::chrono::milliseconds limit);

// Lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace e2e
