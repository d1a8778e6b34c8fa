// speedup_node as a child process, started the ways an operator (or a
// careless parent) might start it: its output in a file, in a pipe the test
// holds, or closed; under process limits; as an unprivileged user.
// Whatever happens in the test, the destructor kills and reaps it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct NodeLaunch {
  std::vector<std::string> args;
  // SPEEDUP_HANDSHAKE_KEY; unset when absent.
  std::optional<std::string> key;
  // Standard error and output go to the log file unless one of these says
  // otherwise: a descriptor of the test's (a pipe's write end), or closed.
  int stderr_fd = -1;
  bool close_stdout = false;
  bool close_stderr = false;
  // Limits set (soft and hard alike) before the program starts.
  std::vector<std::pair<int, rlim_t>> limits;
  // Runs as this user and group, with no supplementary groups.
  std::optional<uid_t> uid;
};

class NodeProcess {
 public:
  // Passes "-addr-file" with a file of its own before `launch.args`.
  NodeProcess(const std::string& binary, const NodeLaunch& launch);
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  pid_t pid() const { return pid_; }

  // What went to the log file.
  std::string Output() const;

  // The address from the address file, or "" if the node ended or did not
  // write it within `limit`.
  std::string WaitAddress(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

  // Exit status once the child has ended within `limit`; -1 if it did not
  // or ended by a signal (see Signal).
  int Wait(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // The signal that ended the child, 0 if none did.
  int Signal() const;

  // Sends `signal_number` and waits as Wait does.
  int Stop(int signal_number, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

 private:
  bool Exited();

  std::string dir_;  // private directory for the log and the address file
  std::string log_path_, addr_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace e2e
