#include "base/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "base/error_text.h"
#include "base/fd_wait.h"
#include "base/poller.h"
#include "base/small_file.h"
#include "base/stop.h"

namespace base {
namespace {

Error OpFailure(std::string_view op, const std::string& where, const std::string& cause) {
  std::string text(op);
  text += " tcp";
  if (!where.empty()) text += ' ' + where;
  text += ": ";
  text += cause;
  return Error::New(std::move(text));
}

Error OpTimeout(std::string_view op, const std::string& where) {
  return Error::Wrap(ErrDeadlineExceeded,
                     OpFailure(op, where, ErrDeadlineExceeded.Message()).Message());
}

Error OpClosed(std::string_view op, const std::string& where) {
  return Error::Wrap(ErrClosed, OpFailure(op, where, ErrClosed.Message()).Message());
}

Error OpInterrupted(std::string_view op, const std::string& where) {
  return Error::Wrap(ErrInterrupted, OpFailure(op, where, ErrInterrupted.Message()).Message());
}

// The error of a wait that did not end ready.
Error WaitFailure(std::string_view op, const std::string& where, const WaitResult& w) {
  switch (w.outcome) {
    case WaitOutcome::kTimedOut:
      return OpTimeout(op, where);
    case WaitOutcome::kWoken:
      return OpClosed(op, where);
    case WaitOutcome::kStopped:
      return OpInterrupted(op, where);
    default:
      return OpFailure(op, where, ErrnoText(w.err));
  }
}

bool SetIntOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Host and port of `address` turned into socket addresses: literals
// directly, names through `resolve`. Error texts lack the "<op> tcp: "
// prefix.
Result<std::vector<SockAddr>> Addresses(std::string_view address, const ResolveFunc& resolve,
                                        MonoTime deadline) {
  auto [parts, err] = SplitHostPort(address);
  if (err) return {{}, err};
  auto [port, port_err] = ParsePort(parts.port);
  if (port_err) return {{}, port_err};
  if (auto literal = ParseIpLiteral(parts.host.empty() ? "127.0.0.1" : parts.host, port)) {
    return {{*literal}, Error()};
  }
  auto [addrs, lookup_err] =
      resolve ? resolve(parts.host, deadline) : Resolve(parts.host, deadline);
  if (lookup_err) return {{}, lookup_err};
  for (SockAddr& a : addrs) a.SetPort(port);
  return {std::move(addrs), Error()};
}

// How long the next of `remaining` addresses may take: an equal share of
// the time left, but at least two seconds (or all that is left), so one
// silent address cannot eat the time of those after it.
MonoTime PartialDeadline(MonoTime deadline, size_t remaining) {
  const auto now = MonoNow();
  const auto left = deadline - now;
  auto share = left / static_cast<int64_t>(remaining);
  constexpr auto kSaneMinimum = std::chrono::seconds(2);
  if (share < kSaneMinimum) share = left < kSaneMinimum ? left : MonoTime::duration(kSaneMinimum);
  return now + share;
}

// The address as a dial's errors name it: made only for an error, since a
// dial that succeeds never shows it.
std::string Where(const SockAddr& addr) {
  return addr.ToNetAddr().String();
}

Error Configure(int fd, const DialOptions& options) {
  bool ok = !options.no_delay || SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (options.keep_alive.count() > 0) {
    const int secs = static_cast<int>(std::min<int64_t>(options.keep_alive.count(), INT_MAX));
    ok = ok && SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
         SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, secs) &&
         SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, secs);
  }
  return ok ? Error() : Error::New("setsockopt: " + ErrnoText(errno));
}

// A socket with the dial's options set before its connect: on a connected
// socket the keep-alive options restart the keep-alive timer each, and cost
// the kernel more than on one that has not connected yet.
Result<int> OpenConfigured(const SockAddr& addr, int type_flags, const DialOptions& options) {
  const int fd = socket(addr.Family(), SOCK_STREAM | SOCK_CLOEXEC | type_flags, IPPROTO_TCP);
  if (fd < 0) {
    const int err = errno;
    return {-1, OpFailure("dial", Where(addr), "socket: " + ErrnoText(err))};
  }
  if (Error cfg = Configure(fd, options)) {
    close(fd);
    return {-1, OpFailure("dial", Where(addr), cfg.Message())};
  }
  return {fd, Error()};
}

// Waits for a connect that goes on in the background and tells how it
// ended; closes the socket unless it succeeded.
Result<int> FinishConnect(int fd, MonoTime deadline, const SockAddr& addr) {
  const WaitResult w = WaitFd(fd, POLLOUT, deadline);
  int err = 0;
  if (w.outcome != WaitOutcome::kReady) {
    close(fd);
    return {-1, WaitFailure("dial", Where(addr), w)};
  }
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    close(fd);
    return {-1, OpFailure("dial", Where(addr), "connect: " + ErrnoText(err))};
  }
  return {fd, Error()};
}

// The connect waits in the kernel, bounded by a send timeout that ends when
// the deadline passes; the stop request's signal interrupts it.
Result<int> ConnectBlocking(const SockAddr& addr, MonoTime deadline, const DialOptions& options) {
  auto [fd, open_err] = OpenConfigured(addr, 0, options);
  if (open_err) return {-1, std::move(open_err)};
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - MonoNow()).count();
  if (left <= 0) {
    close(fd);
    return {-1, OpTimeout("dial", Where(addr))};
  }
  const timeval limit{static_cast<time_t>(left / 1000000),
                      static_cast<suseconds_t>(left % 1000000)};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    const int err = errno;
    close(fd);
    return {-1, OpFailure("dial", Where(addr), "setsockopt: " + ErrnoText(err))};
  }
  if (StopRequested()) {
    close(fd);
    return {-1, OpInterrupted("dial", Where(addr))};
  }
  if (connect(fd, addr.Raw(), addr.len) == 0) return {fd, Error()};
  const int err = errno;
  if (err == EINTR && !StopRequested()) {
    // Some other signal: the connect goes on in the background.
    return FinishConnect(fd, deadline, addr);
  }
  close(fd);
  if (err == EINTR) return {-1, OpInterrupted("dial", Where(addr))};
  // A blocking connect whose send timeout passed says EINPROGRESS.
  if (err == EINPROGRESS) return {-1, OpTimeout("dial", Where(addr))};
  return {-1, OpFailure("dial", Where(addr), "connect: " + ErrnoText(err))};
}

// Connects one socket; on success the descriptor is the caller's.
Result<int> ConnectOne(const SockAddr& addr, MonoTime deadline, const DialOptions& options) {
  if (MonoNow() >= deadline) return {-1, OpTimeout("dial", Where(addr))};
  if (StopSignalledToThisThread()) return ConnectBlocking(addr, deadline, options);
  auto [fd, open_err] = OpenConfigured(addr, SOCK_NONBLOCK, options);
  if (open_err) return {-1, std::move(open_err)};
  // After EINTR the connect goes on in the background, as after EINPROGRESS.
  if (connect(fd, addr.Raw(), addr.len) != 0 && errno != EINPROGRESS && errno != EINTR) {
    const int err = errno;
    close(fd);
    return {-1, OpFailure("dial", Where(addr), "connect: " + ErrnoText(err))};
  }
  return FinishConnect(fd, deadline, addr);
}

// Whether the kernel could pick `port` as the local port of a connect: the
// only case where a connect can land on itself. Read once; when the range
// cannot be read, every port could be.
bool InLocalPortRange(uint16_t port) {
  static const std::pair<long, long> range = [] {
    const std::optional<std::string> text =
        ReadSmallFile("/proc/sys/net/ipv4/ip_local_port_range", 64);
    if (!text) return std::pair<long, long>{0, 65535};
    // Two numbers, separated by blanks.
    const char* p = text->c_str();
    char* end = nullptr;
    const long lo = std::strtol(p, &end, 10);
    const long hi = end != p ? std::strtol(end, &end, 10) : -1;
    return lo <= hi ? std::pair<long, long>{lo, hi} : std::pair<long, long>{0, 65535};
  }();
  return port >= range.first && port <= range.second;
}

bool SameAddr(const NetAddr& a, const NetAddr& b) {
  return a.ip == b.ip && a.port == b.port;
}

}  // namespace

// ---- TcpConn ----------------------------------------------------------------

TcpConn::TcpConn(int fd, std::optional<NetAddr> remote, size_t read_ahead)
    : fd_(fd), read_ahead_(read_ahead) {
  if (remote) {
    remote_ = std::move(*remote);
    return;
  }
  SockAddr addr;
  addr.len = sizeof addr.ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr.ss), &addr.len) == 0) {
    remote_ = addr.ToNetAddr();
  }
}

TcpConn::~TcpConn() {
  if (poll_.poller != nullptr) poll_.poller->Detach(*this);
  if (fd_ >= 0) close(fd_);
}

IoResult TcpConn::Read(std::span<uint8_t> b) {
  if (fd_ < 0) return {0, OpClosed("read", Between())};
  // Checked up front too: a stream that never makes a read wait would
  // otherwise not notice the stop.
  if (StopRequested()) return {0, OpInterrupted("read", Between())};
  if (b.empty()) return {};
  if (read_deadline_ != MonoTime{} && MonoNow() >= read_deadline_) {
    return {0, OpTimeout("read", Between())};
  }
  if (Buffered() > 0) return {TakeBuffered(b), Error()};
  const bool ahead = b.size() < read_ahead_;
  if (ahead && !ahead_) ahead_ = std::make_unique_for_overwrite<uint8_t[]>(read_ahead_);
  // Only where the stop's signal ends the wait and a deadline bounds it.
  const bool in_kernel =
      waits_in_kernel_ && read_deadline_ != MonoTime{} && StopSignalledToThisThread();
  for (;;) {
    void* const to = ahead ? ahead_.get() : b.data();
    const size_t room = ahead ? read_ahead_ : b.size();
    const ssize_t n =
        in_kernel ? ReceiveWaitingInKernel(to, room) : recv(fd_, to, room, MSG_DONTWAIT);
    if (n > 0 && !ahead) return {static_cast<size_t>(n), Error()};
    if (n > 0) {
      ahead_begin_ = 0;
      ahead_end_ = static_cast<size_t>(n);
      return {TakeBuffered(b), Error()};
    }
    if (n == 0) return {0, ErrEOF};
    if (errno == EINTR) {
      if (in_kernel && StopRequested()) return {0, OpInterrupted("read", Between())};
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const int err = errno;
      return {0, OpFailure("read", Between(), ErrnoText(err))};
    }
    if (in_kernel) {
      // The receive timeout rounds up to the kernel's tick, so it ends at
      // or after the deadline; a wait cut short by it is simply made again.
      if (MonoNow() >= read_deadline_) return {0, OpTimeout("read", Between())};
      continue;
    }
    const WaitResult w = WaitFd(fd_, POLLIN, read_deadline_);
    if (w.outcome != WaitOutcome::kReady) {
      return {0, WaitFailure("read", Between(), w)};
    }
  }
}

ssize_t TcpConn::ReceiveWaitingInKernel(void* to, size_t n) {
  // The timeout counts from each call: set again for every wait, so a read
  // made of several waits still ends at the deadline.
  const auto left =
      std::chrono::ceil<std::chrono::microseconds>(read_deadline_ - MonoNow()).count();
  if (left <= 0) {
    errno = EAGAIN;  // a zero timeout would mean none at all
    return -1;
  }
  const timeval limit{static_cast<time_t>(left / 1000000),
                      static_cast<suseconds_t>(left % 1000000)};
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return -1;
  // Checked after the last call that could have missed the signal; one that
  // lands between here and the recv is noticed when the timeout ends it.
  if (StopRequested()) {
    errno = EINTR;
    return -1;
  }
  return recv(fd_, to, n, 0);
}

size_t TcpConn::TakeBuffered(std::span<uint8_t> b) {
  const size_t n = std::min(b.size(), Buffered());
  std::memcpy(b.data(), ahead_.get() + ahead_begin_, n);
  ahead_begin_ += n;
  if (ahead_begin_ == ahead_end_) {
    // Drained: a connection that reads no more short pieces (a relay's)
    // keeps no buffer.
    ahead_begin_ = ahead_end_ = 0;
    ahead_.reset();
  }
  return n;
}

IoResult TcpConn::Write(std::span<const uint8_t> b) {
  if (fd_ < 0) return {0, OpClosed("write", Between())};
  if (StopRequested()) return {0, OpInterrupted("write", Between())};
  if (write_deadline_ != MonoTime{} && MonoNow() >= write_deadline_) {
    return {0, OpTimeout("write", Between())};
  }
  size_t done = 0;
  while (done < b.size()) {
    // MSG_NOSIGNAL: a peer that went away is an error value, never SIGPIPE.
    // MSG_DONTWAIT: the socket itself may be blocking (a blocking connect).
    const ssize_t n = send(fd_, b.data() + done, b.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const int err = errno;
      return {done, OpFailure("write", Between(), ErrnoText(err))};
    }
    const WaitResult w = WaitFd(fd_, POLLOUT, write_deadline_);
    if (w.outcome != WaitOutcome::kReady) {
      return {done, WaitFailure("write", Between(), w)};
    }
  }
  return {done, Error()};
}

Error TcpConn::Close() {
  if (fd_ < 0) return OpClosed("close", Between());
  // Closing ends the registration; the poller must not keep a record.
  if (poll_.poller != nullptr) poll_.poller->Detach(*this);
  // Linux releases the descriptor even when close reports EINTR, so no retry.
  if (close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    const int err = errno;  // before Between, which may make a call of its own
    return OpFailure("close", Between(), ErrnoText(err));
  }
  return Error();
}

Error TcpConn::CloseWrite() {
  if (fd_ < 0) return OpClosed("close", Between());
  if (shutdown(fd_, SHUT_WR) != 0) {
    const int err = errno;
    return OpFailure("close", Between(), "shutdown: " + ErrnoText(err));
  }
  return Error();
}

Error TcpConn::CloseRead() {
  if (fd_ < 0) return OpClosed("close", Between());
  if (shutdown(fd_, SHUT_RD) != 0) {
    const int err = errno;
    return OpFailure("close", Between(), "shutdown: " + ErrnoText(err));
  }
  return Error();
}

Error TcpConn::CloseReset() {
  if (fd_ < 0) return OpClosed("close", Between());
  // Lingering for zero seconds makes close send RST and drop unsent data.
  const linger lg{1, 0};
  if (setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
    const int err = errno;
    (void)Close();  // the descriptor must go either way; the setsockopt failure is the news
    return OpFailure("close", Between(), "setsockopt: " + ErrnoText(err));
  }
  return Close();
}

NetAddr TcpConn::LocalAddr() const {
  uint8_t state = local_state_.load(std::memory_order_acquire);
  if (state == kLocalUnknown && fd_ >= 0 &&
      local_state_.compare_exchange_strong(state, kLocalAsking, std::memory_order_acquire)) {
    SockAddr addr;
    addr.len = sizeof addr.ss;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr.ss), &addr.len) == 0) {
      local_ = addr.ToNetAddr();
    }
    local_state_.store(kLocalKnown, std::memory_order_release);
    return local_;
  }
  while (state == kLocalAsking) {
    std::this_thread::yield();
    state = local_state_.load(std::memory_order_acquire);
  }
  return state == kLocalKnown ? local_ : NetAddr{};
}

std::string TcpConn::Between() const {
  return LocalAddr().String() + "->" + remote_.String();
}
NetAddr TcpConn::RemoteAddr() const {
  return remote_;
}

Error TcpConn::SetDeadline(Time t) {
  if (fd_ < 0) return OpClosed("set", LocalAddr().String());
  read_deadline_ = write_deadline_ = ToMonotonic(t);
  return Error();
}

Error TcpConn::SetReadDeadline(Time t) {
  if (fd_ < 0) return OpClosed("set", LocalAddr().String());
  read_deadline_ = ToMonotonic(t);
  return Error();
}

Error TcpConn::SetWriteDeadline(Time t) {
  if (fd_ < 0) return OpClosed("set", LocalAddr().String());
  write_deadline_ = ToMonotonic(t);
  return Error();
}

// ---- Dialing ----------------------------------------------------------------

namespace {

// Tries `addrs` in order until one connects or `deadline` passes; the
// error is the first address's.
Result<std::unique_ptr<TcpConn>> DialEach(std::span<const SockAddr> addrs, MonoTime deadline,
                                          const DialOptions& options) {
  if (addrs.empty()) return {nullptr, NoAddressToDial()};
  Error first;
  for (size_t i = 0; i < addrs.size(); ++i) {
    // A connect that lands on its own port (a free port on loopback can be
    // picked as the local one) talks to itself; drop it and try again.
    for (int attempt = 0; attempt < kSelfConnectAttempts; ++attempt) {
      auto [fd, err] = ConnectOne(addrs[i], PartialDeadline(deadline, addrs.size() - i), options);
      if (err) {
        if (!first) first = err;
        break;
      }
      // The dialer knows whom it reached: no need to ask the kernel.
      auto conn = std::make_unique<TcpConn>(fd, addrs[i].ToNetAddr(), options.read_ahead);
      if (InLocalPortRange(addrs[i].Port()) && SameAddr(conn->LocalAddr(), conn->RemoteAddr())) {
        if (!first) first = OpFailure("dial", conn->RemoteAddr().String(), "connect: self-connect");
        continue;
      }
      if (StopSignalledToThisThread()) conn->MarkWaitsInKernel();
      return {std::move(conn), Error()};
    }
    if (MonoNow() >= deadline) break;
  }
  if (!first) first = OpTimeout("dial", addrs[0].ToNetAddr().String());
  return {nullptr, first};
}

}  // namespace

Result<std::unique_ptr<TcpConn>> StartDial(const SockAddr& addr, const DialOptions& options) {
  // Named in errors only: a loop dials for every client, and a dial that
  // goes well needs no text.
  auto where = [&addr] { return addr.ToNetAddr().String(); };
  if (StopRequested()) return {nullptr, OpInterrupted("dial", where())};
  auto [fd, open_err] = OpenConfigured(addr, SOCK_NONBLOCK, options);
  if (open_err) return {nullptr, std::move(open_err)};
  // After EINTR the connect goes on in the background, as after EINPROGRESS.
  if (connect(fd, addr.Raw(), addr.len) != 0 && errno != EINPROGRESS && errno != EINTR) {
    const int err = errno;
    close(fd);
    return {nullptr, OpFailure("dial", where(), "connect: " + ErrnoText(err))};
  }
  try {
    return {std::make_unique<TcpConn>(fd, addr.ToNetAddr(), options.read_ahead), Error()};
  } catch (...) {
    close(fd);
    throw;
  }
}

Error FinishDial(TcpConn& conn, bool writable_alone) {
  auto where = [&conn] { return conn.RemoteAddr().String(); };
  if (conn.fd() < 0) return OpClosed("dial", where());
  if (!writable_alone) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(conn.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return OpFailure("dial", where(), "connect: " + ErrnoText(err));
  }
  // Only a connect to a port the kernel could pick as the local one can
  // land on itself; only then is the local address worth a system call.
  if (InLocalPortRange(conn.RemoteAddr().port) && SameAddr(conn.LocalAddr(), conn.RemoteAddr())) {
    return OpFailure("dial", where(), "connect: self-connect");
  }
  return Error();
}

Error NoAddressToDial() {
  return Error::New("dial tcp: no address to dial");
}

Error DialTimedOut(const SockAddr& addr) {
  return OpTimeout("dial", addr.ToNetAddr().String());
}

MonoTime DialShare(MonoTime deadline, size_t remaining) {
  return PartialDeadline(deadline, remaining);
}

Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view address, const DialOptions& options) {
  if (StopRequested()) return {nullptr, OpInterrupted("dial", std::string(address))};
  const MonoTime deadline = MonoNow() + options.timeout;
  auto [addrs, addr_err] = Addresses(address, options.resolve, deadline);
  if (addr_err) {
    Error out = Error::New("dial tcp: " + addr_err.Message());
    if (addr_err.Is(ErrDeadlineExceeded)) out = Error::Wrap(ErrDeadlineExceeded, out.Message());
    if (addr_err.Is(ErrInterrupted)) out = Error::Wrap(ErrInterrupted, out.Message());
    return {nullptr, out};
  }
  return DialEach(addrs, deadline, options);
}

Result<std::unique_ptr<TcpConn>> DialTCPAddrs(std::span<const SockAddr> addrs,
                                              const DialOptions& options) {
  if (StopRequested() && !addrs.empty()) {
    return {nullptr, OpInterrupted("dial", addrs[0].ToNetAddr().String())};
  }
  return DialEach(addrs, MonoNow() + options.timeout, options);
}

// ---- TcpListener ------------------------------------------------------------

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view address) {
  const MonoTime deadline = MonoNow() + DialOptions{}.timeout;
  auto [addrs, addr_err] = Addresses(address, nullptr, deadline);
  if (addr_err) return {nullptr, Error::New("listen tcp: " + addr_err.Message())};
  const SockAddr& addr = addrs.front();
  const std::string where = addr.ToNetAddr().String();
  const int fd = socket(addr.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {nullptr, OpFailure("listen", where, "socket: " + ErrnoText(errno))};
  int wake_fd = -1;
  auto fail = [&](std::string_view call) {
    const int err = errno;
    close(fd);
    if (wake_fd >= 0) close(wake_fd);
    return Result<std::unique_ptr<TcpListener>>{
        nullptr, OpFailure("listen", where, std::string(call) + ": " + ErrnoText(err))};
  };
  if (!SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1)) return fail("setsockopt");
  // An IPv6 listener takes IPv4 too, whatever the system's default for new
  // sockets (net.ipv6.bindv6only): on the wildcard address it then holds
  // the port for both, and no other service can answer there as if it
  // were this one.
  if (addr.Family() == AF_INET6 && !SetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0)) {
    return fail("setsockopt");
  }
  // Peers built on this answer in small pieces; don't let Nagle hold them.
  // Set here, accepted connections inherit it from the listener and need
  // no call of their own; should it fail, each is set as it comes.
  const bool accepted_no_delay = SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (bind(fd, addr.Raw(), addr.len) != 0) return fail("bind");
  constexpr int kBacklog = 1024;
  if (listen(fd, kBacklog) != 0) return fail("listen");
  SockAddr bound;
  bound.len = sizeof bound.ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound.ss), &bound.len) != 0) {
    return fail("getsockname");
  }
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return fail("eventfd");
  return {std::unique_ptr<TcpListener>(
              new TcpListener(fd, wake_fd, bound.ToNetAddr(), accepted_no_delay)),
          Error()};
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

Result<std::unique_ptr<TcpConn>> TcpListener::Accept(Time deadline) {
  const std::string where = addr_.String();
  if (fd_ < 0) return {nullptr, OpClosed("accept", where)};
  const MonoTime until = ToMonotonic(deadline);
  for (;;) {
    // A shutdown wins over a pending connection: a stopping owner must not
    // be handed more work.
    if (shut_down_.load()) return {nullptr, OpClosed("accept", where)};
    if (StopRequested()) return {nullptr, OpInterrupted("accept", where)};
    if (until != MonoTime{} && MonoNow() >= until) return {nullptr, OpTimeout("accept", where)};
    auto [conn, err] = AcceptNow();
    if (!err.Is(ErrWouldBlock)) return {std::move(conn), std::move(err)};
    const WaitResult w = WaitFd(fd_, POLLIN, until, wake_fd_);
    if (w.outcome != WaitOutcome::kReady) return {nullptr, WaitFailure("accept", where, w)};
  }
}

Result<std::unique_ptr<TcpConn>> TcpListener::AcceptNow() {
  if (fd_ < 0) return {nullptr, OpClosed("accept", addr_.String())};
  for (;;) {
    // The peer's address comes with the connection: asked for later, it is
    // gone once the peer has reset.
    SockAddr peer;
    peer.len = sizeof peer.ss;
    const int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&peer.ss), &peer.len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return TakeAccepted(fd, peer);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {nullptr, ErrWouldBlock};
    return {nullptr, OpFailure("accept", addr_.String(), "accept: " + ErrnoText(errno))};
  }
}

Result<std::unique_ptr<TcpConn>> TcpListener::TakeAccepted(int fd, const SockAddr& peer) {
  if (!accepted_no_delay_) SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  std::optional<NetAddr> remote;
  if (peer.Family() == AF_INET || peer.Family() == AF_INET6) remote = peer.ToNetAddr();
  try {
    return {std::make_unique<TcpConn>(fd, std::move(remote)), Error()};
  } catch (const std::bad_alloc&) {
    close(fd);
    return {nullptr, Error::Wrap(ErrNoMemory, "accept on " + addr_.String() + ": out of memory")};
  }
}

void TcpListener::Shutdown() {
  shut_down_.store(true);
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  // An eventfd write only fails when the counter would overflow, which a
  // wake-up that stays set forever never reaches.
  (void)!write(wake_fd_, &one, sizeof one);
}

Error TcpListener::Close() {
  if (fd_ < 0) return OpClosed("close", addr_.String());
  Shutdown();
  const int fd = std::exchange(fd_, -1);
  if (close(fd) != 0 && errno != EINTR) return OpFailure("close", addr_.String(), ErrnoText(errno));
  return Error();
}

}  // namespace base
