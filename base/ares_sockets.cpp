#include "base/ares_sockets.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace base {
namespace {

void NoteRefusal(void* notes) {
  if (errno == ECONNREFUSED) ++static_cast<SocketNotes*>(notes)->refusals;
}

// c-ares leaves sockets it did not open as they come: made here as it
// makes its own, non-blocking and, for TCP, without Nagle's delay.
ares_socket_t OpenSocket(int domain, int type, int protocol, void* notes) {
  const int fd = socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    auto* seen = static_cast<SocketNotes*>(notes);
    ++seen->open_failures;
    seen->open_errno = errno;
    return ARES_SOCKET_BAD;
  }
  if (type == SOCK_STREAM) {
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // only a delay if it fails
  }
  return fd;
}

int CloseSocket(ares_socket_t fd, void* /*notes*/) {
  return close(fd);
}

int ConnectSocket(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void* notes) {
  const int rc = connect(fd, addr, len);
  if (rc != 0) NoteRefusal(notes);
  return rc;
}

ares_ssize_t ReceiveFrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                         ares_socklen_t* from_len, void* notes) {
  const ssize_t n = recvfrom(fd, buf, len, flags, from, from_len);
  if (n < 0) NoteRefusal(notes);
  return n;
}

ares_ssize_t SendVector(ares_socket_t fd, const iovec* vec, int count, void* notes) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(vec);
  msg.msg_iovlen = static_cast<size_t>(count);
  ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  if (n < 0 && errno == ECONNREFUSED) {
    // An earlier packet's refusal, reported here; this packet did not go.
    // Once more, then whatever happens is this packet's own.
    NoteRefusal(notes);
    n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  }
  if (n < 0) NoteRefusal(notes);
  return n;
}

}  // namespace

const ares_socket_functions kRefusalAwareSockets = {OpenSocket, CloseSocket, ConnectSocket,
                                                    ReceiveFrom, SendVector};

}  // namespace base
