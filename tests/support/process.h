// Runs a program as a child process and collects what it printed.
#pragma once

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
};

// A signal for the runner to send to the child once `when` holds (checked
// whenever output arrives and every 5 ms; an empty `when` holds at once),
// after the steps before it. A SIGSTOP step returns only once the child has
// stopped, so the signals after it arrive while it stands still.
struct SignalStep {
  int signal = 0;
  std::function<bool(const ProcessResult& so_far)> when;
};

// Runs argv[0] with the arguments, the current environment plus `env`
// (an empty value unsets the variable), and no standard input; SIGINT and
// SIGTERM at their default actions and unblocked, whatever this process
// inherited. Kills the child when it outlives `limit`.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         std::chrono::milliseconds limit);

// As above, sending the child `signals` along the way.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         std::chrono::milliseconds limit, const std::vector<SignalStep>& signals);

// Lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace e2e
