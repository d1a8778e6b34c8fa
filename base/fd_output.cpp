#include "base/fd_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fd_wait.h"
#include "base/stop.h"

namespace base {

int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A parent may hand us a non-blocking pipe: wait for room rather than
      // cut the line short.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

StoppableOutput::~StoppableOutput() {
  if (own_fd_ >= 0) ::close(own_fd_);
}

void StoppableOutput::Prepare() {
  kind_ = Kind::kPlain;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::kSocket;
    return;
  }
  never_waits_ = S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(fd_) != 1);
  // Only where opening again gives the same stream: a pipe or a terminal.
  // A file opened again would have an offset of its own.
  if (!S_ISFIFO(st.st_mode) && !(S_ISCHR(st.st_mode) && ::isatty(fd_) == 1)) return;
  // /proc would open even a pipe's reading end for writing; only a
  // descriptor that may write gets a writing twin.
  const int mode = ::fcntl(fd_, F_GETFL);
  if (mode < 0 || (mode & O_ACCMODE) == O_RDONLY) return;
  // Non-blocking, so that the open itself cannot wait for a reader: a pipe
  // whose reader has gone refuses (ENXIO) and is written as it is.
  const std::string path = "/proc/self/fd/" + std::to_string(fd_);
  own_fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own_fd_ >= 0) kind_ = Kind::kNonBlocking;
}

bool StoppableOutput::Write(std::string_view text) {
  if (kind_ == Kind::kUnknown) Prepare();
  const int fd = kind_ == Kind::kNonBlocking ? own_fd_ : fd_;
  while (!text.empty()) {
    if (kind_ == Kind::kPlain && StopRequested()) {
      // A write here could wait where no stop can end it: after the stop,
      // only what goes at once.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
    }
    const ssize_t n = kind_ == Kind::kSocket
                          ? ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(fd, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (WaitFd(fd, POLLOUT, MonoTime{}).outcome != WaitOutcome::kReady) return false;
  }
  return true;
}

size_t StoppableOutput::WriteNow(std::string_view text) {
  if (kind_ == Kind::kUnknown) Prepare();
  if (kind_ == Kind::kPlain && !never_waits_) return 0;
  const int fd = kind_ == Kind::kNonBlocking ? own_fd_ : fd_;
  size_t taken = 0;
  while (taken < text.size()) {
    const std::string_view rest = text.substr(taken);
    const ssize_t n = kind_ == Kind::kSocket
                          ? ::send(fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(fd, rest.data(), rest.size());
    if (n >= 0) {
      taken += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return taken;
    return text.size();
  }
  return taken;
}

}  // namespace base
