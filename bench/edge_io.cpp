/*
 * Wraps non-blocking socket calls so that callers track readiness in flags instead of inspecting
 * errno. EINTR is retried inside, and EAGAIN clears the flag. Flushing loops over the single-send
 * function and stops on that flag.
 */
#include "bench/edge_io.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "bench/raw_socket.h"

namespace bench {

int ListenInto(int epoll_fd, uint32_t events, const std::string& addr_file) {
  std::string address;
  const int fd = ListenLoopback(address);
  if (fd < 0) return -1;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = nullptr;
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
      epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0 ||
      base::WriteFileAtomically(addr_file, address + "\n")) {
    // close may overwrite errno, which the caller needs for the first failure.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

EdgeRead ReadEdge(int fd, std::span<uint8_t> into, bool& readable, bool peer_ended) {
  for (;;) {
    const ssize_t n = read(fd, into.data(), into.size());
    if (n > 0) {
      // With a 4096-byte span, reading 100 bytes clears the flag, while a full 4096 leaves it set
      // because more may be queued. The span must not be empty, or read's 0 would look like end of
      // stream.
      if (static_cast<size_t>(n) < into.size() && !peer_ended) readable = false;
      return {EdgeRead::kData, static_cast<size_t>(n)};
    }
    if (n == 0) return {EdgeRead::kEnd};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {EdgeRead::kError};
    readable = false;
    return {EdgeRead::kEmpty};
  }
}

ssize_t SendEdge(int fd, const void* data, size_t n, bool& writable) {
  for (;;) {
    const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w >= 0) return w;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    writable = false;
    return 0;
  }
}

bool FlushPending(int fd, std::string& pending, bool& writable) {
  // True can still leave bytes pending: a full socket clears writable and ends the loop.
  while (!pending.empty() && writable) {
    const ssize_t w = SendEdge(fd, pending.data(), pending.size(), writable);
    if (w < 0) return false;
    pending.erase(0, static_cast<size_t>(w));
  }
  return true;
}

}  // namespace bench
