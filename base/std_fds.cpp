#include "base/std_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace base {
namespace {

// Written before main, or by its first statement on the one thread there
// is; read-only after that.
bool closed_at_start[3] = {false, false, false};

}  // namespace

void EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free descriptor, which is this one: the lower
    // ones are open by now.
    const int opened = open("/dev/null", O_RDWR);
    if (opened != fd) std::abort();
    closed_at_start[fd] = true;
  }
}

bool ClosedAtStart(int fd) {
  return fd >= 0 && fd <= 2 && closed_at_start[fd];
}

namespace {

// Runs before every static initialiser of default priority: one of those
// (the stop request's eventfd) opens a descriptor of its own, which would
// otherwise land on a closed standard one before main could step in.
__attribute__((constructor(101))) void EnsureBeforeStaticInitialisers() {
  EnsureStandardDescriptors();
}

}  // namespace
}  // namespace base
