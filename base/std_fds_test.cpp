#include "base/std_fds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "base/testing/fd_capture.h"

namespace base {
namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What descriptor `fd` is in the child: "null" (/dev/null, open for reading
// and writing), "kept" (still the pipe end it was before), or what went wrong.
std::string Describe(int fd, const struct stat& before, const struct stat& devnull) {
  struct stat now {};
  if (fstat(fd, &now) != 0) return "closed";
  if (SameFile(now, before)) return "kept";
  if (!SameFile(now, devnull)) return "other";
  return (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR ? "null" : "null-not-rdwr";
}

// In a forked child: points 0, 1 and 2 at a pipe (so that a descriptor left
// alone is told from one reopened), closes `closed`, runs
// EnsureStandardDescriptors, and describes 0, 1, 2 (with "(noted)" for
// each that ClosedAtStart tells of) and where the next socket lands.
std::string RunInChild(const std::set<int>& closed) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    std::string out;
    int standins[2];
    struct stat devnull {};
    if (pipe(standins) != 0 || stat("/dev/null", &devnull) != 0) _exit(1);
    dup2(standins[0], 0);
    dup2(standins[1], 1);
    dup2(standins[1], 2);
    struct stat before[3] = {};
    for (int fd = 0; fd < 3; ++fd) fstat(fd, &before[fd]);
    for (int fd : closed) close(fd);
    EnsureStandardDescriptors();
    for (int fd = 0; fd < 3; ++fd) {
      out += Describe(fd, before[fd], devnull) + (ClosedAtStart(fd) ? "(noted)" : "") + " ";
    }
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    out += sock > 2 ? "socket-above-2" : "socket-on-" + std::to_string(sock);
    if (write(report[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(1);
    _exit(0);
  }
  close(report[1]);
  std::string got = testutil::ReadToEnd(report[0]);
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) got += " child failed";
  return got;
}

TEST(EnsureStandardDescriptorsTest, ReopensAndNotesExactlyTheClosedOnesOnDevNull) {
  const struct {
    std::set<int> closed;
    std::string want;
  } cases[] = {
      {{}, "kept kept kept socket-above-2"},
      {{0}, "null(noted) kept kept socket-above-2"},
      {{1}, "kept null(noted) kept socket-above-2"},
      {{2}, "kept kept null(noted) socket-above-2"},
      {{0, 1}, "null(noted) null(noted) kept socket-above-2"},
      {{1, 2}, "kept null(noted) null(noted) socket-above-2"},
      {{0, 2}, "null(noted) kept null(noted) socket-above-2"},
      {{0, 1, 2}, "null(noted) null(noted) null(noted) socket-above-2"},
  };
  for (const auto& c : cases) {
    std::string closed;
    for (int fd : c.closed) closed += std::to_string(fd) + " ";
    EXPECT_EQ(RunInChild(c.closed), c.want) << "closed: " << closed;
  }
}

}  // namespace
}  // namespace base
