#include "base/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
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
// A registration's data is the connection's address, or this bit and a
// descriptor of our own (user-space addresses never have it set).
constexpr uint64_t kDescriptorBit = uint64_t{1} << 63;
// Connections are registered once for every change of readiness, with
// what tells that a read may stop short (EPOLLRDHUP, EPOLLPRI).
constexpr uint32_t kEveryChange = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;

// An open connection of this layer, or nullptr.
TcpConn* OpenTcp(Conn& conn) {
  TcpConn* tcp = AsTcp(conn);
  return tcp != nullptr && tcp->fd() >= 0 ? tcp : nullptr;
}

uint32_t EpollEvents(uint32_t interest) {
  uint32_t events = 0;
  if (interest & Poller::kRead) events |= EPOLLIN;
  if (interest & Poller::kWrite) events |= EPOLLOUT;
  return events;
}

uint32_t ReadyFor(uint32_t events) {
  uint32_t ready = 0;
  if (events & (EPOLLERR | EPOLLHUP)) ready = Poller::kRead | Poller::kWrite;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLPRI)) ready |= Poller::kRead;
  if (events & EPOLLOUT) ready |= Poller::kWrite;
  return ready;
}

// What a watched connection has to report now: 0 for nothing.
uint32_t News(const TcpConn::PollState& st) {
  return st.hangup ? Poller::kRead | Poller::kWrite : st.ready & st.interest;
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
  // A connection still registered would be left with a record of a poller
  // that is gone.
  assert(watching_ == 0);
  close(epoll_fd_);
  close(wake_fd_);
}

Error Poller::ControlDescriptor(int op, int fd, uint32_t interest, uint64_t tag) {
  if (tag > kMaxTag) return Error::New("poller: tag out of range");
  epoll_event ev{};
  ev.events = EpollEvents(interest);
  ev.data.u64 = kDescriptorBit | static_cast<uint64_t>(fd);
  if (epoll_ctl(epoll_fd_, op, fd, &ev) != 0) return Error::New("epoll_ctl: " + ErrnoText(errno));
  descriptor_tags_[fd] = tag;
  return Error();
}

Error Poller::AddDescriptor(int fd, uint32_t interest, uint64_t tag) {
  return ControlDescriptor(EPOLL_CTL_ADD, fd, interest, tag);
}

Error Poller::ModifyDescriptor(int fd, uint32_t interest, uint64_t tag) {
  return ControlDescriptor(EPOLL_CTL_MOD, fd, interest, tag);
}

Error Poller::Add(Conn& conn, uint32_t interest, uint64_t tag) {
  if (tag > kMaxTag) return Error::New("poller: tag out of range");
  TcpConn* tcp = OpenTcp(conn);
  if (tcp == nullptr) return Error::New("poller: not an open TCP connection of this layer");
  TcpConn::PollState& st = tcp->poll_state();
  if (st.poller != nullptr) return Error::New("epoll_ctl: " + ErrnoText(EEXIST));
  epoll_event ev{};
  ev.events = kEveryChange;
  ev.data.u64 = reinterpret_cast<uintptr_t>(tcp);
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, tcp->fd(), &ev) != 0) {
    return Error::New("epoll_ctl: " + ErrnoText(errno));
  }
  // What the connection is ready for now, the kernel reports at once.
  st = TcpConn::PollState{};
  st.poller = this;
  st.tag = tag;
  st.interest = static_cast<uint8_t>(interest);
  ++watching_;
  if (tcp->Buffered() > 0) {
    st.ready |= kRead;
    Arm(*tcp);
  }
  return Error();
}

Error Poller::Modify(Conn& conn, uint32_t interest, uint64_t tag) {
  if (tag > kMaxTag) return Error::New("poller: tag out of range");
  TcpConn* tcp = OpenTcp(conn);
  if (tcp == nullptr) return Error::New("poller: not an open TCP connection of this layer");
  TcpConn::PollState& st = tcp->poll_state();
  if (st.poller != this) return Error::New("epoll_ctl: " + ErrnoText(ENOENT));
  st.tag = tag;
  st.interest = static_cast<uint8_t>(interest);
  if (tcp->Buffered() > 0) st.ready |= kRead;
  if (News(st) != 0) Arm(*tcp);
  return Error();
}

Error Poller::Remove(Conn& conn) {
  TcpConn* tcp = OpenTcp(conn);
  if (tcp == nullptr) return Error::New("poller: not an open TCP connection of this layer");
  if (tcp->poll_state().poller != this) return Error::New("epoll_ctl: " + ErrnoText(ENOENT));
  Detach(*tcp);
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, tcp->fd(), nullptr) != 0) {
    return Error::New("epoll_ctl: " + ErrnoText(errno));
  }
  return Error();
}

void Poller::Forget(Conn& conn) {
  TcpConn* tcp = OpenTcp(conn);
  if (tcp != nullptr && tcp->poll_state().poller == this) Detach(*tcp);
}

void Poller::Arm(TcpConn& conn) {
  TcpConn::PollState& st = conn.poll_state();
  if (st.armed) return;
  armed_.push_back(&conn);
  st.armed = true;
}

void Poller::Detach(TcpConn& conn) {
  TcpConn::PollState& st = conn.poll_state();
  if (st.armed) std::erase(armed_, &conn);
  st = TcpConn::PollState{};
  --watching_;
}

Error Poller::WatchListener(TcpListener& listener, bool watch, uint64_t tag) {
  if (tag > kMaxTag) return Error::New("poller: tag out of range");
  if (listener.fd() < 0) return Error::New("poller: listener closed");
  epoll_event ev{};
  ev.events = watch ? uint32_t{EPOLLIN} : 0;
  ev.data.u64 = kDescriptorBit | static_cast<uint64_t>(listener.fd());
  descriptor_tags_[listener.fd()] = tag;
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
  ev.data.u64 = kDescriptorBit | static_cast<uint64_t>(listener.fd());
  descriptor_tags_[listener.fd()] = tag;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listener.fd(), &ev) == 0 || errno == EEXIST) {
    return Error();
  }
  return Error::New("epoll_ctl: " + ErrnoText(errno));
}

Poller::WaitResult Poller::Wait(MonoTime deadline, std::span<Event> events) {
  WaitResult result;
  // Connections with news from earlier are ready now: no waiting.
  std::erase_if(armed_, [](TcpConn* conn) {
    TcpConn::PollState& st = conn->poll_state();
    st.armed = News(st) != 0;
    return !st.armed;
  });
  std::array<epoll_event, 128> ready;
  // Room for the two descriptors of our own besides the caller's events.
  const int room = static_cast<int>(std::min(ready.size(), events.size() + 2));
  // A kernel report can bring nothing to pass on (readiness for what a
  // connection is not watched for): then the wait goes on.
  while (result.count == 0 && !result.woken && !result.stopped) {
    const bool armed = !armed_.empty();
    const int n = epoll_wait(epoll_fd_, ready.data(), room, armed ? 0 : TimeoutMs(deadline));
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
      if (ev.data.u64 & kDescriptorBit) {
        const auto tag = descriptor_tags_.find(static_cast<int>(ev.data.u64 & ~kDescriptorBit));
        // One that finds no room is reported again next time: its
        // registration is level-triggered.
        if (tag == descriptor_tags_.end() || result.count == events.size()) continue;
        events[result.count++] = Event{tag->second, ReadyFor(ev.events)};
        continue;
      }
      auto* conn = reinterpret_cast<TcpConn*>(static_cast<uintptr_t>(ev.data.u64));
      TcpConn::PollState& st = conn->poll_state();
      // Forgotten but not closed yet, or removed by a call that failed:
      // no longer this poller's.
      if (st.poller != this) continue;
      st.ready |= static_cast<uint8_t>(ReadyFor(ev.events));
      if (ev.events & (EPOLLERR | EPOLLHUP)) st.hangup = true;
      if (ev.events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP | EPOLLPRI)) st.reads_stop_short = true;
      Arm(*conn);
    }
    // Each connection once, with what it is ready for; those that find no
    // room stay armed for the next wait.
    std::erase_if(armed_, [&](TcpConn* conn) {
      TcpConn::PollState& st = conn->poll_state();
      const uint32_t news = News(st);
      if (news == 0) {
        st.armed = false;
        return true;
      }
      if (result.count < events.size()) {
        events[result.count++] = Event{st.tag, news};
        st.hangup = false;
      }
      return false;
    });
    if (events.empty() || (n == 0 && !armed)) break;  // no room, or the deadline passed
    if (deadline != MonoTime{} && MonoNow() >= deadline) break;
    if (StopRequested()) result.stopped = true;
  }
  result.stopped = result.stopped || StopRequested();
  return result;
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
    if (n > 0) {
      // A stream socket fills a read from all it holds, so a short one
      // emptied it, unless it stopped at the peer's end, an error or
      // urgent data: what comes later is reported anew.
      if (static_cast<size_t>(n) < b.size() && !tcp->poll_state().reads_stop_short) {
        tcp->NotReady(Poller::kRead);
      }
      return {static_cast<size_t>(n), Error()};
    }
    if (n == 0) return {0, ErrEOF};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      tcp->NotReady(Poller::kRead);
      return {0, ErrWouldBlock};
    }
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
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      tcp->NotReady(Poller::kWrite);
      break;
    }
    return {done, IoFailure("write", conn, ErrnoText(errno))};
  }
  if (done == 0 && !b.empty()) return {0, ErrWouldBlock};
  return {done, Error()};
}

}  // namespace base
