#include "base/splice.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/conn_socket.h"
#include "base/error_text.h"
#include "base/poller.h"
#include "base/tcp.h"

namespace base {
namespace {

struct Spliceable {
  TcpConn* tcp = nullptr;
  int fd = -1;
  Error err;
};

// The socket of `conn`, or the error that keeps it from being spliced.
Spliceable SpliceableSocket(Conn& conn, std::string_view op) {
  TcpConn* tcp = AsTcp(conn);
  if (tcp == nullptr) return {nullptr, -1, ErrSpliceUnsupported};
  // Bytes the connection read ahead are in this process, not the socket:
  // splicing past them would send what follows before them.
  if (op == "read" && tcp->Buffered() > 0) {
    return {nullptr, -1,
            Error::Wrap(ErrSpliceUnsupported,
                        IoFailure(op, conn, "splice: bytes read ahead").Message())};
  }
  const int fd = tcp->fd();
  if (fd < 0) return {nullptr, -1, IoFailure(op, conn, ErrClosed.Message())};
  return {tcp, fd, Error()};
}

// Errors that say splice() cannot serve this descriptor here, rather than
// that the connection failed: a socket of a kind splice does not read
// (EINVAL), a kernel without it (ENOSYS), or a system-call filter that
// refuses it (EPERM).
bool CannotSplice(int err) {
  return err == EINVAL || err == ENOSYS || err == EPERM;
}

void BlockSigpipeOnThisThread() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // Fails only for an invalid argument, which this is not.
  (void)pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  blocked = true;
}

}  // namespace

const Error ErrSpliceUnsupported = Error::New("splice: not a TCP connection of this layer");

Result<std::unique_ptr<Pipe>> Pipe::New(size_t size_wanted) {
  int ends[2];
  if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
    return {nullptr, Error::New("pipe2: " + ErrnoText(errno))};
  }
  // Refused beyond /proc/sys/fs/pipe-max-size or the user's share of pipe
  // memory; the pipe then keeps the size it has.
  int size = size_wanted > 0 ? fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(size_wanted)) : -1;
  if (size < 0) size = fcntl(ends[1], F_GETPIPE_SZ);
  // Every kernel that splices knows F_GETPIPE_SZ; the default size is the
  // fallback all the same.
  const size_t capacity = size > 0 ? static_cast<size_t>(size) : 65536;
  return {std::unique_ptr<Pipe>(new Pipe(ends[0], ends[1], capacity)), Error()};
}

Pipe::~Pipe() {
  close(read_end_);
  close(write_end_);
}

IoResult SpliceIn(Conn& from, Pipe& pipe) {
  auto [tcp, fd, err] = SpliceableSocket(from, "read");
  if (err) return {0, err};
  const size_t room = pipe.capacity_ - pipe.held_;
  if (room == 0) return {0, ErrWouldBlock};
  for (;;) {
    const ssize_t n =
        splice(fd, nullptr, pipe.write_end_, nullptr, room, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      pipe.held_ += static_cast<size_t>(n);
      return {static_cast<size_t>(n), Error()};
    }
    if (n == 0) return {0, ErrEOF};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // Into an empty pipe, that can only be the socket's doing; a pipe
      // that holds bytes may have run out of slots instead.
      if (pipe.held_ == 0) tcp->NotReady(Poller::kRead);
      return {0, ErrWouldBlock};
    }
    // Nothing was taken, so the caller can still read the bytes itself.
    if (CannotSplice(errno)) {
      return {0, Error::Wrap(ErrSpliceUnsupported,
                             IoFailure("read", from, "splice: " + ErrnoText(errno)).Message())};
    }
    return {0, IoFailure("read", from, ErrnoText(errno))};
  }
}

IoResult SpliceOut(Pipe& pipe, Conn& to) {
  auto [tcp, fd, err] = SpliceableSocket(to, "write");
  if (err) return {0, err};
  BlockSigpipeOnThisThread();
  size_t done = 0;
  while (pipe.held_ > 0) {
    const ssize_t n =
        splice(pipe.read_end_, nullptr, fd, nullptr, pipe.held_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      pipe.held_ -= static_cast<size_t>(n);
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      tcp->NotReady(Poller::kWrite);
      break;
    }
    // A pipe that still holds bytes cannot be empty on the read end; zero
    // would mean the count went wrong, which is worth an error of its own.
    return {done, IoFailure("write", to, n == 0 ? "splice: pipe empty" : ErrnoText(errno))};
  }
  if (done == 0 && pipe.held_ > 0) return {0, ErrWouldBlock};
  return {done, Error()};
}

}  // namespace base
