#include "tests/support/node_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace e2e {

NodeProcess::NodeProcess(const std::string& binary, const NodeLaunch& launch) {
  // Under /tmp, not the test framework's directory: a node launched as
  // another user must reach its folder through every parent.
  char dir[] = "/tmp/speedup_node_e2e_XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  // Open to an unprivileged node for its address file.
  chmod(dir, 0777);
  log_path_ = dir_ + "/log";
  addr_path_ = dir_ + "/addr";

  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> env;
  constexpr std::string_view kKeyVariable = "SPEEDUP_HANDSHAKE_KEY=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(kKeyVariable)) env.emplace_back(*e);
  }
  if (launch.key) env.push_back(std::string(kKeyVariable) + *launch.key);
  std::vector<std::string> argv = {binary, "-addr-file", addr_path_};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> cargv, cenv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return;

  pid_ = fork();
  if (pid_ == 0) {
    // A test run started in the background inherits SIGINT ignored, which
    // the node would keep ignoring; start it as from a terminal.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(launch.stderr_fd >= 0 ? launch.stderr_fd : log_fd, 2);
    if (launch.close_stdout) close(1);
    if (launch.close_stderr) close(2);
    for (const auto& [resource, value] : launch.limits) {
      const rlimit lim{value, value};
      if (setrlimit(resource, &lim) != 0) _exit(126);
    }
    if (launch.uid) {
      // The raw calls: they change this one thread, which is all there is.
      if (syscall(SYS_setgroups, 0, nullptr) != 0 ||
          syscall(SYS_setresgid, *launch.uid, *launch.uid, *launch.uid) != 0 ||
          syscall(SYS_setresuid, *launch.uid, *launch.uid, *launch.uid) != 0) {
        _exit(126);
      }
    }
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  close(log_fd);
}

NodeProcess::~NodeProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    unlink(log_path_.c_str());
    unlink(addr_path_.c_str());
    rmdir(dir_.c_str());
  }
}

std::string NodeProcess::Output() const {
  std::ifstream in(log_path_);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string NodeProcess::WaitAddress(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && !Exited()) {
    std::ifstream in(addr_path_);
    std::string line;
    // The node writes the file whole and renames it into place.
    if (std::getline(in, line) && !line.empty()) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

bool NodeProcess::Exited() {
  if (pid_ <= 0) return true;
  if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
  return exited_;
}

int NodeProcess::Wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!Exited() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int NodeProcess::Signal() const {
  return exited_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

int NodeProcess::Stop(int signal_number, std::chrono::milliseconds limit) {
  if (pid_ > 0 && !Exited()) kill(pid_, signal_number);
  return Wait(limit);
}

}  // namespace e2e
