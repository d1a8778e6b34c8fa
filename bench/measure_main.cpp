// bench_measure: runs a command and reports what it cost, from the kernel's
// accounting of the child (wait4), so every program is measured the same
// way whether or not it reports anything itself.
//
//   bench_measure [-n runs] [-stdout FILE] [-stderr FILE] [-timeout s] -- command args...
//
// The command's standard input is /dev/null; its output goes to the files
// (default /dev/null). Prints one line of key=value pairs: wall times
// (median, mean, min) per run in microseconds, user and system CPU summed
// over all runs, the largest peak resident set of any run, and how many
// runs did not exit 0. A run that outlives -timeout is killed and counts
// as failed; the remaining runs are skipped.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/format.h"

namespace {

struct Run {
  int64_t wall_us = 0;
  int64_t user_us = 0;
  int64_t sys_us = 0;
  int64_t maxrss_kb = 0;
  bool ok = false;
  bool timed_out = false;
};

int64_t Micros(const timeval& tv) {
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int OpenOutput(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// Starts the command with fork, not vfork or posix_spawn: the kernel counts
// the memory image a process had before exec into its peak RSS, and a
// child sharing this process's image would report this process's size.
// A forked copy carries only the pages it had to copy, which stay well
// below a megabyte here.
pid_t Start(std::vector<char*>& argv, int out_fd, int err_fd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // SIGCHLD is blocked in this process (see main); the command gets an
  // empty mask back.
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  // Failures to start are told on this process's own standard error.
  const int report_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
  const int in_fd = open("/dev/null", O_RDONLY);
  if (in_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(126);
  execvp(argv[0], argv.data());
  const char* why = std::strerror(errno);
  (void)!write(report_fd, "bench_measure: cannot run the command: ", 39);
  (void)!write(report_fd, why, std::strlen(why));
  (void)!write(report_fd, "\n", 1);
  _exit(127);
}

Run RunOnce(std::vector<char*>& argv, int out_fd, int err_fd, int64_t timeout_s) {
  Run run;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = Start(argv, out_fd, err_fd);
  if (pid < 0) {
    std::perror("bench_measure: fork");
    return run;
  }

  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  const auto limit = start + std::chrono::seconds(timeout_s);
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    const auto left = limit - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      run.timed_out = true;
      break;
    }
    const auto left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait_for{static_cast<time_t>(left_ns / 1000000000),
                            static_cast<long>(left_ns % 1000000000)};
    sigtimedwait(&chld, nullptr, &wait_for);
  }
  run.wall_us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  run.user_us = Micros(usage.ru_utime);
  run.sys_us = Micros(usage.ru_stime);
  run.maxrss_kb = usage.ru_maxrss;
  run.ok = !run.timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags(argv[0]);
  int64_t* runs = flags.Int64("n", 1, "number of runs");
  std::string* out_path = flags.String("stdout", "/dev/null", "file for the command's output");
  std::string* err_path = flags.String("stderr", "/dev/null", "file for the command's errors");
  int64_t* timeout_s = flags.Int64("timeout", 600, "seconds one run may take");
  base::ParseOrExit(flags, argc, argv);

  std::vector<std::string> command = flags.Args();
  if (command.empty() || *runs < 1 || *timeout_s < 1) {
    std::fputs("usage: bench_measure [-n runs] [-stdout F] [-stderr F] [-timeout s] -- cmd...\n",
               stderr);
    return 2;
  }
  std::vector<char*> child_argv;
  for (std::string& arg : command) child_argv.push_back(arg.data());
  child_argv.push_back(nullptr);

  const int out_fd = OpenOutput(*out_path);
  const int err_fd = OpenOutput(*err_path);
  if (out_fd < 0 || err_fd < 0) {
    std::perror("bench_measure: output file");
    return 2;
  }
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);

  std::vector<int64_t> walls;
  int64_t user_us = 0, sys_us = 0, maxrss_kb = 0, failures = 0;
  for (int64_t i = 0; i < *runs; ++i) {
    const Run run = RunOnce(child_argv, out_fd, err_fd, *timeout_s);
    walls.push_back(run.wall_us);
    user_us += run.user_us;
    sys_us += run.sys_us;
    maxrss_kb = std::max(maxrss_kb, run.maxrss_kb);
    if (!run.ok) ++failures;
    if (run.timed_out) {
      std::fprintf(stderr, "bench_measure: %s killed after %llds\n", child_argv[0],
                   static_cast<long long>(*timeout_s));
      break;
    }
  }
  std::sort(walls.begin(), walls.end());
  int64_t wall_sum = 0;
  for (int64_t w : walls) wall_sum += w;
  const auto n = static_cast<int64_t>(walls.size());
  base::Printf(
      "runs=%d failures=%d wall_us_median=%d wall_us_mean=%d wall_us_min=%d "
      "user_us=%d sys_us=%d maxrss_kb=%d\n",
      n, failures, walls[walls.size() / 2], wall_sum / n, walls.front(), user_us, sys_us,
      maxrss_kb);
  return failures == 0 ? 0 : 1;
}
