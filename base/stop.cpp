#include "base/stop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace base {
namespace {

std::atomic<bool> stop_requested{false};

// Made during static initialisation, before main and before any thread, so
// a signal handler never has to create it; closed at exit like every other
// descriptor the program opens. A wait that still polls it then sees an
// invalid descriptor, which ends the wait as a stop would.
struct StopDescriptor {
  StopDescriptor() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd < 0) {
      std::perror("eventfd for the stop request");
      std::abort();
    }
  }
  ~StopDescriptor() { close(fd); }
  const int fd;
};
const StopDescriptor stop_fd;

}  // namespace

const Error ErrInterrupted = Error::New("operation interrupted");

void RequestStop() {
  if (stop_requested.exchange(true)) return;
  const uint64_t one = 1;
  // A write to an eventfd only fails when its counter would overflow, and
  // this one is written once.
  (void)!write(stop_fd.fd, &one, sizeof one);
}

bool StopRequested() {
  return stop_requested.load(std::memory_order_relaxed);
}

int StopFd() {
  return stop_fd.fd;
}

namespace {
thread_local bool stop_signalled_here = false;
}  // namespace

void StopSignalsReachThisThread() {
  stop_signalled_here = true;
}

bool StopSignalledToThisThread() {
  return stop_signalled_here;
}

}  // namespace base
