/*
 * Blocks in ppoll on the caller's descriptor, the stop descriptor and an optional wake descriptor.
 * Each pass works out the time left afresh from the absolute deadline, so signals cannot lengthen
 * the wait.
 */
#include "base/fd_wait.h"

#include <poll.h>

#include <cerrno>

#include "base/stop.h"

namespace base {
namespace {

timespec ToTimespec(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return timespec{static_cast<time_t>(secs.count()), static_cast<long>((d - secs).count())};
}

}  // namespace

WaitResult WaitFd(int fd, short events, MonoTime deadline, int wake_fd) {
  const bool limited = deadline != MonoTime{};
  for (;;) {
    timespec ts{};
    if (limited) {
      const auto left = deadline - MonoNow();
      if (left <= MonoTime::duration::zero()) return {WaitOutcome::kTimedOut, 0};
      ts = ToTimespec(left);
    }
    if (StopRequested()) return {WaitOutcome::kStopped, 0};
    pollfd p[3] = {{fd, events, 0}, {StopFd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const nfds_t count = wake_fd >= 0 ? 3 : 2;
    const int rc = ppoll(p, count, limited ? &ts : nullptr, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return {WaitOutcome::kFailed, errno};
    }
    // When several are set at once, stop beats wake and wake beats readiness. On a timeout none is
    // set, and the next pass returns kTimedOut.
    if (p[1].revents != 0) return {WaitOutcome::kStopped, 0};
    if (count == 3 && p[2].revents != 0) return {WaitOutcome::kWoken, 0};
    if (p[0].revents != 0) return {WaitOutcome::kReady, 0};
  }
}

}  // namespace base
