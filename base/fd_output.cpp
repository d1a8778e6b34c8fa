#include "base/fd_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace base {

void WriteAll(int fd, std::string_view text) {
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
      return;  // nowhere left to report a broken output
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace base
