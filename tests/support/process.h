// Runs a program as a child process and collects what it printed.
#pragma once

#include <sys/resource.h>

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
  // The child's peak resident memory, from wait4. It includes what the
  // child shared with this process before exec, which RunProcess keeps small.
  long max_rss_kib = 0;
};

// How the child starts, beyond its arguments and environment.
struct ProcessOptions {
  // Start the child with standard output or standard error closed, as a
  // careless parent would (`1>&-`, `2>&-`).
  bool close_stdout = false;
  bool close_stderr = false;
  // Limit the child's address space (RLIMIT_AS) to this many bytes; 0
  // leaves the limit as it is.
  rlim_t address_space = 0;
  // Give the child a pseudo-terminal as standard error, in raw mode so
  // that `err` holds exactly the bytes the child wrote to it.
  bool stderr_terminal = false;
};

// Runs argv[0] with the arguments, the current environment plus `env`
// (an empty value unsets the variable), and no standard input. Kills the
// child when it outlives `limit`.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         std::chrono::milliseconds limit, const ProcessOptions& options = {});

// Lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace e2e
