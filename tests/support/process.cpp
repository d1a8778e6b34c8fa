#include "tests/support/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace e2e {
namespace {

// The two ends of one of the child's output descriptors: what the child
// gets, and what this process reads (-1 when it reads nothing).
struct Channel {
  enum class Kind { kPipe, kTerminal, kStalled, kReaderGone };
  int child = -1;
  int parent = -1;
  int unread = -1;  // a stalled pipe's reading end, held open but never read
  bool Open(Kind kind, size_t room = 0) {
    if (kind == Kind::kTerminal) {
      if (openpty(&parent, &child, nullptr, nullptr, nullptr) != 0) return false;
      // Raw: no CR added before each LF, nothing interpreted.
      termios mode{};
      if (tcgetattr(child, &mode) == 0) {
        cfmakeraw(&mode);
        tcsetattr(child, TCSANOW, &mode);
      }
      fcntl(parent, F_SETFD, FD_CLOEXEC);
      fcntl(child, F_SETFD, FD_CLOEXEC);
      return true;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    child = fds[1];
    switch (kind) {
      case Kind::kPipe:
        parent = fds[0];
        return true;
      case Kind::kReaderGone:
        close(fds[0]);
        return true;
      default:
        break;
    }
    unread = fds[0];
    // The smallest pipe: a page. Filled but for `room` bytes, so that a
    // write of more than that waits.
    const int size = fcntl(child, F_SETPIPE_SZ, 4096);
    if (size < 0) return false;
    const std::string fill(static_cast<size_t>(size) - std::min(room, static_cast<size_t>(size)),
                           '.');
    return fill.empty() ||
           write(child, fill.data(), fill.size()) == static_cast<ssize_t>(fill.size());
  }
  void Close() {
    for (int* fd : {&child, &parent, &unread}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
};

Channel::Kind KindOf(bool terminal, bool stalled, bool reader_gone) {
  if (terminal) return Channel::Kind::kTerminal;
  if (stalled) return Channel::Kind::kStalled;
  if (reader_gone) return Channel::Kind::kReaderGone;
  return Channel::Kind::kPipe;
}

// True once the child has ended; it stays to be reaped.
bool Ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         std::chrono::milliseconds limit, const std::vector<SignalStep>& signals) {
  ProcessOptions options;
  options.signals = signals;
  return RunProcess(argv, env, limit, options);
}

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         std::chrono::milliseconds limit, const ProcessOptions& options) {
  const std::vector<SignalStep>& signals = options.signals;
  ProcessResult result;
  Channel out, err;
  if (!options.close_stdout &&
      !out.Open(KindOf(options.stdout_terminal, options.stdout_stalled_room > 0,
                       options.stdout_reader_gone),
                options.stdout_stalled_room)) {
    out.Close();
    return result;
  }
  if (!options.close_stderr && !err.Open(KindOf(options.stderr_terminal, options.stderr_stalled,
                                                options.stderr_reader_gone))) {
    out.Close();
    err.Close();
    return result;
  }
  // The child's peak counts the pages it shares with this process between
  // fork and exec: hand freed memory back first, so that the figure is the
  // program's own and not what earlier tests left in this process's heap.
  malloc_trim(0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // A test run started in the background inherits SIGINT ignored; the
    // child must see signals as a program started from a terminal would.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) dup2(devnull, 0);
    // dup2 clears close-on-exec on the copies; the originals close at exec.
    if (options.close_stdout) {
      close(1);
    } else {
      dup2(out.child, 1);
    }
    if (options.close_stderr) {
      close(2);
    } else {
      dup2(err.child, 2);
    }
    if (options.in_child && !options.in_child()) _exit(125);
    if (options.address_space != 0) {
      const rlimit as{options.address_space, options.address_space};
      if (setrlimit(RLIMIT_AS, &as) != 0) _exit(126);
    }
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // Only the child holds the writing ends now, so reading ends when it does
  // (a terminal's reading end then fails with EIO instead of reading 0).
  for (Channel* c : {&out, &err}) {
    if (c->child >= 0) close(c->child);
    c->child = -1;
  }
  pollfd fds[2] = {{out.parent, POLLIN, 0}, {err.parent, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 0;
  for (const pollfd& p : fds) open_fds += p.fd >= 0 ? 1 : 0;
  const auto deadline = start + limit;
  size_t next_step = 0;
  auto send_due_signals = [&] {
    for (; next_step < signals.size(); ++next_step) {
      const SignalStep& step = signals[next_step];
      result.elapsed = Since(start);
      if (step.when && !step.when(result)) return;
      kill(pid, step.signal);
      result.signalled_at.push_back(Since(start));
      if (step.signal == SIGSTOP) {
        // Stopped, or gone already; WNOWAIT leaves an exit to the final wait.
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
      }
    }
  };
  // With nothing to read, the child's end is what ends the wait.
  while (open_fds > 0 || !Ended(pid)) {
    send_due_signals();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    const auto wait = next_step < signals.size() || open_fds == 0
                          ? std::min(left, std::chrono::milliseconds(5))
                          : left;
    const int ready = poll(fds, 2, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  out.parent = err.parent = -1;  // closed with fds, above or in the loop
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // Held until the child is gone: a stalled reader must not become one that
  // has gone.
  out.Close();
  err.Close();
  result.elapsed = Since(start);
  result.max_rss_kib = usage.ru_maxrss;
  if (!result.timed_out && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace e2e
