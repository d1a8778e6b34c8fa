/*
 * Replays a probe's system calls on a non-blocking socket. The connect step hands its descriptor
 * to the caller, who passes it to the read step and closes it. Both steps wait through one poll
 * helper, so a silent peer ends in failure, not a hang.
 */
#include "bench/dialer_calls.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bench {
namespace {

bool WaitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, 3000) == 1;
}

// The three-second limit applies to each wait, not to the whole read, so a peer that trickles
// bytes can stretch it. End of stream before n bytes counts as failure.
bool ReadSome(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
    } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (errno == EAGAIN && !WaitFor(fd, POLLIN)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int ConnectLikeDialer(const sockaddr_in& addr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (err == EINPROGRESS) {
      socklen_t len = sizeof err;
      // POLLOUT also fires when a connect fails, so SO_ERROR decides: it overwrites err, with 0
      // meaning connected.
      if (!WaitFor(fd, POLLOUT) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = -1;
    }
    if (err != 0) {
      close(fd);
      return -1;
    }
  }
  // The dialer asks only for the local address (to catch a self-connect).
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  const int one = 1;
  const int keepAliveSeconds = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveSeconds, sizeof keepAliveSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveSeconds, sizeof keepAliveSeconds);
  return fd;
}

void DrawSessionRandom() {
  // Session ids come from a batch of 512 random bytes: one draw per 32 ids.
  static int drawn = 0;
  // Calls 1, 33 and 65 draw; those between return at once, since 512 / 32 leaves 16 bytes per id.
  if (drawn++ % 32 != 0) return;
  uint8_t b[512];
  (void)!getrandom(b, sizeof b, 0);
}

bool ReadLikeDialer(int fd, uint8_t* p, size_t n) {
  constexpr size_t kHeader = 6;
  if (n < kHeader) return ReadSome(fd, p, n);
  // With n equal to 6 the second read has nothing left and succeeds without a system call.
  return ReadSome(fd, p, kHeader) && ReadSome(fd, p + kHeader, n - kHeader);
}

void WriteLogLines() {
  static char line[160];
  if (line[0] == 0) std::memset(line, 'x', sizeof line);
  (void)!write(2, line, 160);
  (void)!write(2, line, 152);
}

}  // namespace bench
