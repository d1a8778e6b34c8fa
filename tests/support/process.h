// Runs a program as a child process and collects what it printed.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct ProcessResult {
  int exit_status = -1;  // -1 when killed by a signal or the time limit
  int term_signal = 0;   // the signal that killed the child (SIGKILL at the time limit), or 0
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
  std::chrono::milliseconds elapsed{0};
  // When each SignalStep's signal was sent, from the start, in step order;
  // steps whose moment never came are missing.
  std::vector<std::chrono::milliseconds> signalled_at;
  // The child's peak resident memory, from wait4. It includes what the
  // child shared with this process before exec, which RunProcess keeps small.
  long max_rss_kib = 0;
};

// A signal for the runner to send to the child once `when` holds (checked
// whenever output arrives and every 5 ms; an empty `when` holds at once),
// after the steps before it. A SIGSTOP step returns only once the child has
// stopped, so the signals after it arrive while it stands still.
struct SignalStep {
  int signal = 0;
  std::function<bool(const ProcessResult& so_far)> when;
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
  // The same for standard output and `out`.
  bool stdout_terminal = false;
  // Standard error as a pipe of one page that nothing reads (a stalled log
  // reader): once the child has filled it, its next write waits. `err`
  // stays empty.
  bool stderr_stalled = false;
  // Standard output as such a pipe, already filled but for this many bytes
  // (0: not stalled): a write of more waits. `out` stays empty.
  size_t stdout_stalled_room = 0;
  // Standard error or output as a pipe whose reading end is closed before
  // the child starts: every write to it fails with EPIPE, and raises
  // SIGPIPE unless the child ignores it.
  bool stderr_reader_gone = false;
  bool stdout_reader_gone = false;
  // Signals to send the child along the way.
  std::vector<SignalStep> signals;
  // Runs in the child between fork and exec, after its descriptors are
  // set; false ends the child with status 125. System calls only: the
  // child of a process with threads may not take a lock.
  std::function<bool()> in_child;
};

// Runs argv[0] with the arguments, the current environment plus `env`
// (an empty value unsets the variable), and no standard input; SIGINT and
// SIGTERM at their default actions and unblocked, whatever this process
// inherited. Kills the child when it outlives `limit`.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         std::chrono::milliseconds limit, const ProcessOptions& options = {});

// As above, sending the child `signals` along the way.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         std::chrono::milliseconds limit, const std::vector<SignalStep>& signals);

// Lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace e2e
