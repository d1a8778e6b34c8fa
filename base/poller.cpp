#include "base/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string>

#include "base/conn_socket.h"
#include "base/error_text.h"
#include "base/stop.h"
#include "base/tcp.h"

namespace base {
namespace {

constexpr uint64_t kWakeTag = ~uint64_t{0};
constexpr uint64_t kStopTag = ~uint64_t{0} - 1;

// An open connection of this layer, or nullptr.
TcpConn* OpenTcp(Conn& conn) {
  auto* tcp = dynamic_cast<TcpConn*>(&conn);
  return tcp != nullptr && tcp->fd() >= 0 ? tcp : nullptr;
}

uint32_t EpollEvents(uint32_t interest) {
  uint32_t events = 0;
  if (interest & Poller::kRead) events |= EPOLLIN;
  if (interest & Poller::kWrite) events |= EPOLLOUT;
  return events;
}

// Milliseconds for epoll_wait, rounded up so that a wait never ends before
// its deadline; -1 for no deadline.
int TimeoutMs(MonoTime deadline) {
  if (deadline == MonoTime{}) return -1;
  const auto left = deadline - MonoNow();
  if (left <= MonoTime::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

}  // namespace

const Error ErrWouldBlock = Error::New("operation would block");

Result<std::unique_ptr<Poller>> Poller::New() {
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return {nullptr, Error::New("epoll_create1: " + ErrnoText(errno))};
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int err = errno;
    close(epoll_fd);
    return {nullptr, Error::New("eventfd: " + ErrnoText(err))};
  }
  std::unique_ptr<Poller> poller(new Poller(epoll_fd, wake_fd));
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeTag;
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.u64 = kStopTag;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake) != 0 ||
      epoll_ctl(epoll_fd, EPOLL_CTL_ADD, StopFd(), &stop) != 0) {
    return {nullptr, Error::New("epoll_ctl: " + ErrnoText(errno))};
  }
  return {std::move(poller), Error()};
}

Poller::~Poller() {
  close(epoll_fd_);
  close(wake_fd_);
}

Error Poller::ControlDescriptor(int op, int fd, uint32_t interest, uint64_t tag) {
  if (tag > kMaxTag) return Error::New("poller: tag out of range");
  epoll_event ev{};
  ev.events = EpollEvents(interest);
  ev.data.u64 = tag;
  if (epoll_ctl(epoll_fd_, op, fd, &ev) != 0) return Error::New("epoll_ctl: " + ErrnoText(errno));
  return Error();
}

Error Poller::AddDescriptor(int fd, uint32_t interest, uint64_t tag) {
  return ControlDescriptor(EPOLL_CTL_ADD, fd, interest, tag);
}

Error Poller::ModifyDescriptor(int fd, uint32_t interest, uint64_t tag) {
  return ControlDescriptor(EPOLL_CTL_MOD, fd, interest, tag);
}

Error Poller::Control(int op, Conn& conn, uint32_t interest, uint64_t tag) {
  if (tag > kMaxTag) return Error::New("poller: tag out of range");
  TcpConn* tcp = OpenTcp(conn);
  if (tcp == nullptr) return Error::New("poller: not an open TCP connection of this layer");
  if (Error err = ControlDescriptor(op, tcp->fd(), interest, tag)) return err;
  ForgetBuffered(tcp);
  if ((interest & kRead) != 0 && tcp->Buffered() > 0) buffered_.push_back({tcp, tag});
  return Error();
}

void Poller::ForgetBuffered(const TcpConn* conn) {
  std::erase_if(buffered_, [conn](const Buffered& b) { return b.conn == conn; });
}

Error Poller::Add(Conn& conn, uint32_t interest, uint64_t tag) {
  return Control(EPOLL_CTL_ADD, conn, interest, tag);
}

Error Poller::Modify(Conn& conn, uint32_t interest, uint64_t tag) {
  return Control(EPOLL_CTL_MOD, conn, interest, tag);
}

Error Poller::Remove(Conn& conn) {
  TcpConn* tcp = OpenTcp(conn);
  if (tcp == nullptr) return Error::New("poller: not an open TCP connection of this layer");
  ForgetBuffered(tcp);
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, tcp->fd(), nullptr) != 0) {
    return Error::New("epoll_ctl: " + ErrnoText(errno));
  }
  return Error();
}

void Poller::Forget(Conn& conn) {
  if (TcpConn* tcp = OpenTcp(conn)) ForgetBuffered(tcp);
}

Error Poller::WatchListener(TcpListener& listener, bool watch, uint64_t tag) {
  if (tag > kMaxTag) return Error::New("poller: tag out of range");
  if (listener.fd() < 0) return Error::New("poller: listener closed");
  epoll_event ev{};
  ev.events = watch ? uint32_t{EPOLLIN} : 0;
  ev.data.u64 = tag;
  // Registered on the first call and kept: pausing only changes the events.
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listener.fd(), &ev) == 0) return Error();
  if (errno == ENOENT && epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listener.fd(), &ev) == 0) {
    return Error();
  }
  return Error::New("epoll_ctl: " + ErrnoText(errno));
}

Error Poller::ShareListener(TcpListener& listener, bool watch, uint64_t tag) {
  if (tag > kMaxTag) return Error::New("poller: tag out of range");
  if (listener.fd() < 0) return Error::New("poller: listener closed");
  // An exclusive registration cannot be modified, only made and ended:
  // pausing ends it.
  if (!watch) {
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listener.fd(), nullptr) == 0 || errno == ENOENT) {
      return Error();
    }
    return Error::New("epoll_ctl: " + ErrnoText(errno));
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.u64 = tag;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listener.fd(), &ev) == 0 || errno == EEXIST) {
    return Error();
  }
  return Error::New("epoll_ctl: " + ErrnoText(errno));
}

Poller::WaitResult Poller::Wait(MonoTime deadline, std::span<Event> events) {
  WaitResult result;
  // Bytes read ahead are ready now: reported first, and no waiting.
  std::erase_if(buffered_, [](const Buffered& b) { return b.conn->Buffered() == 0; });
  for (const Buffered& b : buffered_) {
    if (result.count == events.size()) break;
    events[result.count++] = Event{b.tag, kRead};
  }
  const size_t from_buffered = result.count;
  std::array<epoll_event, 128> ready;
  // Room for the two descriptors of our own besides the caller's events.
  const int room = static_cast<int>(std::min(ready.size(), events.size() + 2));
  for (;;) {
    const int n =
        epoll_wait(epoll_fd_, ready.data(), room, result.count > 0 ? 0 : TimeoutMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      result.err = Error::New("epoll_wait: " + ErrnoText(errno));
      return result;
    }
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = ready[i];
      if (ev.data.u64 == kWakeTag) {
        uint64_t count = 0;
        // Reading resets the counter; it cannot fail once it was readable.
        (void)!read(wake_fd_, &count, sizeof count);
        result.woken = true;
        continue;
      }
      if (ev.data.u64 == kStopTag) {
        result.stopped = true;
        continue;
      }
      uint32_t ready_for = 0;
      if (ev.events & (EPOLLERR | EPOLLHUP)) ready_for = kRead | kWrite;
      if (ev.events & (EPOLLIN | EPOLLRDHUP)) ready_for |= kRead;
      if (ev.events & EPOLLOUT) ready_for |= kWrite;
      // One event per tag: a connection reported for its bytes read ahead
      // gets what epoll adds.
      Event* out = nullptr;
      for (size_t k = 0; k < from_buffered && out == nullptr; ++k) {
        if (events[k].tag == ev.data.u64) out = &events[k];
      }
      if (out == nullptr) {
        if (result.count == events.size()) continue;  // reported again next time
        out = &events[result.count++];
        *out = Event{ev.data.u64, 0};
      }
      out->ready |= ready_for;
    }
    result.stopped = result.stopped || StopRequested();
    return result;
  }
}

void Poller::Wake() {
  const uint64_t one = 1;
  // An eventfd write only fails when the counter would overflow, which reads
  // in Wait keep from happening.
  (void)!write(wake_fd_, &one, sizeof one);
}

IoResult ReadNow(Conn& conn, std::span<uint8_t> b) {
  TcpConn* tcp = OpenTcp(conn);
  if (tcp == nullptr) return {0, IoFailure("read", conn, ErrClosed.Message())};
  if (b.empty()) return {};
  if (tcp->Buffered() > 0) return {tcp->TakeBuffered(b), Error()};
  for (;;) {
    const ssize_t n = recv(tcp->fd(), b.data(), b.size(), MSG_DONTWAIT);
    if (n > 0) return {static_cast<size_t>(n), Error()};
    if (n == 0) return {0, ErrEOF};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, ErrWouldBlock};
    return {0, IoFailure("read", conn, ErrnoText(errno))};
  }
}

IoResult WriteNow(Conn& conn, std::span<const uint8_t> b) {
  TcpConn* tcp = OpenTcp(conn);
  if (tcp == nullptr) return {0, IoFailure("write", conn, ErrClosed.Message())};
  const int fd = tcp->fd();
  size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = send(fd, b.data() + done, b.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return {done, IoFailure("write", conn, ErrnoText(errno))};
  }
  if (done == 0 && !b.empty()) return {0, ErrWouldBlock};
  return {done, Error()};
}

}  // namespace base
