#include "base/tcp.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace base {

namespace {

using Steady = std::chrono::steady_clock;

// A socket address with its length, as the socket calls want it.
struct Endpoint {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// The error text of an errno value in the lower-case style of the rest of
// our messages ("connection refused").
std::string ErrnoText(int err) {
  const char* desc = strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Dotted decimal without going through the C library's printf machinery,
// which costs more than a whole dial's worth of our own work.
std::string Ipv4Text(const uint8_t* b) {
  std::string out;
  out.reserve(15);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    const unsigned v = b[i];
    if (v >= 100) out += static_cast<char>('0' + v / 100);
    if (v >= 10) out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
  }
  return out;
}

NetAddr ToNetAddr(const sockaddr_storage& ss) {
  NetAddr addr;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    addr.ip = Ipv4Text(reinterpret_cast<const uint8_t*>(&sin.sin_addr));
    addr.port = ntohs(sin.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
      addr.ip = Ipv4Text(&sin6.sin6_addr.s6_addr[12]);
    } else {
      inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf);
      addr.ip = buf;
      if (sin6.sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        addr.ip += '%';
        addr.ip += if_indextoname(sin6.sin6_scope_id, name) != nullptr
                       ? std::string(name)
                       : std::to_string(sin6.sin6_scope_id);
      }
    }
    addr.port = ntohs(sin6.sin6_port);
  }
  return addr;
}

NetAddr ToNetAddr(const Endpoint& ep) {
  return ToNetAddr(ep.ss);
}

void SetPort(Endpoint& ep, uint16_t port) {
  if (ep.ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(ep.ss).sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6&>(ep.ss).sin6_port = htons(port);
  }
}

// Parses an IPv4 or IPv6 literal (an IPv6 one may carry a %zone).
bool ParseLiteral(const std::string& host, uint16_t port, Endpoint& ep) {
  ep = Endpoint{};
  auto& sin = reinterpret_cast<sockaddr_in&>(ep.ss);
  if (inet_pton(AF_INET, host.c_str(), &sin.sin_addr) == 1) {
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ep.len = sizeof(sockaddr_in);
    return true;
  }
  const size_t pct = host.find('%');
  const std::string ip = host.substr(0, pct);
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(ep.ss);
  if (inet_pton(AF_INET6, ip.c_str(), &sin6.sin6_addr) != 1) return false;
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  if (pct != std::string::npos) {
    const std::string zone = host.substr(pct + 1);
    unsigned index = if_nametoindex(zone.c_str());
    if (index == 0) index = static_cast<unsigned>(std::strtoul(zone.c_str(), nullptr, 10));
    sin6.sin6_scope_id = index;
  }
  ep.len = sizeof(sockaddr_in6);
  return true;
}

// Digits only: service names would need another lookup, and nothing here
// uses them.
Error ParsePort(const std::string& text, uint16_t& port) {
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error::New("lookup tcp/" + text + ": unknown port");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return Error::New("address " + text + ": invalid port");
  }
  port = static_cast<uint16_t>(value);
  return Error();
}

timespec ToTimespec(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return timespec{static_cast<time_t>(secs.count()), static_cast<long>((d - secs).count())};
}

constexpr int kReady = 0;
constexpr int kTimedOut = -1;

// Waits until `fd` is ready for `events` or the deadline passes; a zero
// deadline waits without limit. Returns kReady, kTimedOut or an errno value.
template <class TimePoint>
int WaitFd(int fd, short events, TimePoint deadline) {
  using Clock = typename TimePoint::clock;
  const bool limited = deadline != TimePoint{};
  for (;;) {
    timespec ts{};
    if (limited) {
      const auto left = deadline - Clock::now();
      if (left <= decltype(left)::zero()) return kTimedOut;
      ts = ToTimespec(left);
    }
    pollfd p{fd, events, 0};
    const int rc = ppoll(&p, 1, limited ? &ts : nullptr, nullptr);
    if (rc > 0) return kReady;
    if (rc < 0 && errno != EINTR) return errno;
  }
}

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

bool SetIntOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// ---- Name resolution --------------------------------------------------------

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  uint16_t port = 0;
  std::vector<Endpoint> endpoints;
};

void OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (result == nullptr) return;
  for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
    if (n->ai_family != AF_INET && n->ai_family != AF_INET6) continue;
    if (n->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint ep;
    std::memcpy(&ep.ss, n->ai_addr, n->ai_addrlen);
    ep.len = static_cast<socklen_t>(n->ai_addrlen);
    SetPort(ep, lookup->port);
    bool seen = false;
    for (const Endpoint& e : lookup->endpoints) {
      seen = seen || (e.len == ep.len && std::memcmp(&e.ss, &ep.ss, ep.len) == 0);
    }
    if (!seen) lookup->endpoints.push_back(ep);
  }
  ares_freeaddrinfo(result);
}

int AresLibraryInit() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

std::string AresText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return "no such host";
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ECONNREFUSED:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
      return "server misbehaving";
    default: {
      std::string text = ares_strerror(status);
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] + 32);
      }
      return text;
    }
  }
}

// Drives one c-ares query with our own poll loop so the lookup ends when the
// dial's time is up, whatever the resolver's own timeouts and retries are.
void RunLookup(ares_channel channel, const Lookup& lookup, Steady::time_point deadline,
               bool& timed_out) {
  while (!lookup.done) {
    const auto left = deadline - Steady::now();
    if (left <= Steady::duration::zero()) {
      timed_out = true;
      return;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds[count++] = pollfd{socks[i], events, 0};
    }
    const auto left_us = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
    timeval max_tv{static_cast<time_t>(left_us / 1000000),
                   static_cast<suseconds_t>(left_us % 1000000)};
    timeval tv{};
    const timeval* wait = ares_timeout(channel, &max_tv, &tv);
    const timespec ts{wait->tv_sec, static_cast<long>(wait->tv_usec) * 1000};
    const int rc = ppoll(fds, count, &ts, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      ares_cancel(channel);  // completes the query with an error status
      return;
    }
    if (rc == 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < count && !lookup.done; ++i) {
      const short ev = fds[i].revents;
      if (ev == 0) continue;
      ares_process_fd(channel, (ev & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                      (ev & (POLLOUT | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

// Resolves `host` to its addresses in the resolver's order. The error text
// is the part after "dial tcp: ".
Error Resolve(const std::string& host, uint16_t port, const std::vector<std::string>& servers,
              Steady::time_point deadline, std::vector<Endpoint>& out) {
  const std::string what = "lookup " + host + ": ";
  if (int rc = AresLibraryInit(); rc != ARES_SUCCESS) return Error::New(what + AresText(rc));
  ares_channel channel = nullptr;
  ares_options options{};
  if (int rc = ares_init_options(&channel, &options, 0); rc != ARES_SUCCESS) {
    return Error::New(what + AresText(rc));
  }
  if (!servers.empty()) {
    std::string csv;
    for (const std::string& s : servers) csv += (csv.empty() ? "" : ",") + s;
    if (int rc = ares_set_servers_ports_csv(channel, csv.c_str()); rc != ARES_SUCCESS) {
      ares_destroy(channel);
      return Error::New(what + "bad name server list: " + AresText(rc));
    }
  }
  Lookup lookup;
  lookup.port = port;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, OnAddrInfo, &lookup);
  bool timed_out = false;
  RunLookup(channel, lookup, deadline, timed_out);
  ares_destroy(channel);  // closes its sockets; a pending query completes as cancelled

  if (timed_out || lookup.status == ARES_ETIMEOUT) {
    return Error::Wrap(ErrDeadlineExceeded, what + ErrDeadlineExceeded.Message());
  }
  if (lookup.status != ARES_SUCCESS) return Error::New(what + AresText(lookup.status));
  if (lookup.endpoints.empty()) return Error::New(what + "no such host");
  out = std::move(lookup.endpoints);
  return Error();
}

// Host and port of `address` turned into endpoints: literals directly, names
// through the resolver. Error texts lack the "<op> tcp: " prefix.
Error Endpoints(std::string_view address, const std::vector<std::string>& servers,
                Steady::time_point deadline, std::vector<Endpoint>& out) {
  std::string host, port_text;
  if (Error err = SplitHostPort(address, host, port_text)) return err;
  uint16_t port = 0;
  if (Error err = ParsePort(port_text, port)) return err;
  Endpoint ep;
  if (ParseLiteral(host.empty() ? "127.0.0.1" : host, port, ep)) {
    out.assign(1, ep);
    return Error();
  }
  return Resolve(host, port, servers, deadline, out);
}

// ---- Connecting ---------------------------------------------------------------

// How long the next of `remaining` addresses may take: an equal share of
// the time left, but at least two seconds (or all that is left), so one
// silent address cannot eat the time of those after it.
Steady::time_point PartialDeadline(Steady::time_point deadline, size_t remaining) {
  const auto now = Steady::now();
  const auto left = deadline - now;
  auto share = left / static_cast<int64_t>(remaining);
  constexpr auto kSaneMinimum = std::chrono::seconds(2);
  if (share < kSaneMinimum) share = left < kSaneMinimum ? left : Steady::duration(kSaneMinimum);
  return now + share;
}

// Connects one socket; on success the descriptor is the caller's.
std::pair<int, Error> ConnectOne(const Endpoint& ep, Steady::time_point deadline) {
  const std::string where = ToNetAddr(ep).String();
  if (Steady::now() >= deadline) return {-1, OpTimeout("dial", where)};
  const int fd = socket(ep.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {-1, OpFailure("dial", where, "socket: " + ErrnoText(errno))};
  // After EINTR the connect goes on in the background, as after EINPROGRESS.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&ep.ss), ep.len) != 0 && errno != EINPROGRESS &&
      errno != EINTR) {
    const int err = errno;
    close(fd);
    return {-1, OpFailure("dial", where, "connect: " + ErrnoText(err))};
  }
  int err = WaitFd(fd, POLLOUT, deadline);
  if (err == kTimedOut) {
    close(fd);
    return {-1, OpTimeout("dial", where)};
  }
  if (err == kReady) {
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  }
  if (err != 0) {
    close(fd);
    return {-1, OpFailure("dial", where, "connect: " + ErrnoText(err))};
  }
  return {fd, Error()};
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

bool SameAddr(const NetAddr& a, const NetAddr& b) {
  return a.ip == b.ip && a.port == b.port;
}

}  // namespace

// ---- Addresses ------------------------------------------------------------------

Error SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  auto fail = [&](std::string_view why) {
    return Error::New("address " + std::string(address) + ": " + std::string(why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(kMissingPort);
  size_t no_open_before = 0, no_close_before = 0;
  std::string_view h;
  if (address[0] == '[') {
    const size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail(kMissingPort);
    if (end + 1 != colon) return fail(address[end + 1] == ':' ? kTooManyColons : kMissingPort);
    h = address.substr(1, end - 1);
    no_open_before = 1;
    no_close_before = end + 1;
  } else {
    h = address.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (address.find('[', no_open_before) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (address.find(']', no_close_before) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  host = std::string(h);
  port = std::string(address.substr(colon + 1));
  return Error();
}

// ---- TcpConn ----------------------------------------------------------------------

TcpConn::TcpConn(int fd, std::optional<NetAddr> remote) : fd_(fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = ToNetAddr(ss);
  if (remote) {
    remote_ = std::move(*remote);
    return;
  }
  ss = sockaddr_storage{};
  len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote_ = ToNetAddr(ss);
}

TcpConn::~TcpConn() {
  if (fd_ >= 0) close(fd_);
}

namespace {
std::string Between(const NetAddr& local, const NetAddr& remote) {
  return local.String() + "->" + remote.String();
}
}  // namespace

IoResult TcpConn::Read(std::span<uint8_t> b) {
  if (fd_ < 0) return {0, OpClosed("read", Between(local_, remote_))};
  if (b.empty()) return {};
  if (read_deadline_ != Steady::time_point{} && Steady::now() >= read_deadline_) {
    return {0, OpTimeout("read", Between(local_, remote_))};
  }
  for (;;) {
    const ssize_t n = recv(fd_, b.data(), b.size(), 0);
    if (n > 0) return {static_cast<size_t>(n), Error()};
    if (n == 0) return {0, ErrEOF};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {0, OpFailure("read", Between(local_, remote_), ErrnoText(errno))};
    }
    const int w = WaitFd(fd_, POLLIN, read_deadline_);
    if (w == kTimedOut) return {0, OpTimeout("read", Between(local_, remote_))};
    if (w != kReady) return {0, OpFailure("read", Between(local_, remote_), ErrnoText(w))};
  }
}

IoResult TcpConn::Write(std::span<uint8_t> b) {
  if (fd_ < 0) return {0, OpClosed("write", Between(local_, remote_))};
  if (write_deadline_ != Steady::time_point{} && Steady::now() >= write_deadline_) {
    return {0, OpTimeout("write", Between(local_, remote_))};
  }
  size_t done = 0;
  while (done < b.size()) {
    // MSG_NOSIGNAL: a peer that went away is an error value, never SIGPIPE.
    const ssize_t n = send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {done, OpFailure("write", Between(local_, remote_), ErrnoText(errno))};
    }
    const int w = WaitFd(fd_, POLLOUT, write_deadline_);
    if (w == kTimedOut) return {done, OpTimeout("write", Between(local_, remote_))};
    if (w != kReady) return {done, OpFailure("write", Between(local_, remote_), ErrnoText(w))};
  }
  return {done, Error()};
}

Error TcpConn::Close() {
  if (fd_ < 0) return OpClosed("close", Between(local_, remote_));
  // Linux releases the descriptor even when close reports EINTR, so no retry.
  if (close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    return OpFailure("close", Between(local_, remote_), ErrnoText(errno));
  }
  return Error();
}

Error TcpConn::CloseWrite() {
  if (fd_ < 0) return OpClosed("close", Between(local_, remote_));
  if (shutdown(fd_, SHUT_WR) != 0) {
    return OpFailure("close", Between(local_, remote_), "shutdown: " + ErrnoText(errno));
  }
  return Error();
}

Error TcpConn::CloseReset() {
  if (fd_ < 0) return OpClosed("close", Between(local_, remote_));
  // Lingering for zero seconds makes close send RST and drop unsent data.
  linger lg{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  return Close();
}

NetAddr TcpConn::LocalAddr() const {
  return local_;
}
NetAddr TcpConn::RemoteAddr() const {
  return remote_;
}

// Deadlines arrive as wall-clock instants but are kept on the monotonic
// clock, so a step of the wall clock cannot stretch or cut a wait.
std::chrono::steady_clock::time_point TcpConn::ToMonotonic(Time t) {
  if (t == Time{}) return {};
  const auto at = Steady::now() + std::chrono::duration_cast<Steady::duration>(t - Now());
  return at == Steady::time_point{} ? at + Steady::duration(1) : at;
}

Error TcpConn::SetDeadline(Time t) {
  if (fd_ < 0) return OpClosed("set", local_.String());
  read_deadline_ = write_deadline_ = ToMonotonic(t);
  return Error();
}

Error TcpConn::SetReadDeadline(Time t) {
  if (fd_ < 0) return OpClosed("set", local_.String());
  read_deadline_ = ToMonotonic(t);
  return Error();
}

Error TcpConn::SetWriteDeadline(Time t) {
  if (fd_ < 0) return OpClosed("set", local_.String());
  write_deadline_ = ToMonotonic(t);
  return Error();
}

// ---- DialTCP --------------------------------------------------------------------------

std::pair<std::unique_ptr<TcpConn>, Error> DialTCP(std::string_view address,
                                                   const DialOptions& options) {
  const auto deadline = Steady::now() + options.timeout;
  std::vector<Endpoint> endpoints;
  if (Error err = Endpoints(address, options.name_servers, deadline, endpoints)) {
    Error out = Error::New("dial tcp: " + err.Message());
    if (err.Is(ErrDeadlineExceeded)) out = Error::Wrap(ErrDeadlineExceeded, out.Message());
    return {nullptr, out};
  }
  Error first;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    // A connect that lands on its own port (a free port on loopback can be
    // picked as the local one) talks to itself; drop it and try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto [fd, err] = ConnectOne(endpoints[i], PartialDeadline(deadline, endpoints.size() - i));
      if (err) {
        if (!first) first = err;
        break;
      }
      // The dialer knows whom it reached: no need to ask the kernel.
      auto conn = std::make_unique<TcpConn>(fd, ToNetAddr(endpoints[i]));
      if (SameAddr(conn->LocalAddr(), conn->RemoteAddr())) {
        if (!first) first = OpFailure("dial", conn->RemoteAddr().String(), "connect: self-connect");
        continue;
      }
      if (Error cfg = Configure(fd, options)) {
        return {nullptr, OpFailure("dial", ToNetAddr(endpoints[i]).String(), cfg.Message())};
      }
      return {std::move(conn), Error()};
    }
    if (Steady::now() >= deadline) break;
  }
  if (!first) first = OpTimeout("dial", ToNetAddr(endpoints[0]).String());
  return {nullptr, first};
}

// ---- TcpListener ------------------------------------------------------------------------

std::pair<std::unique_ptr<TcpListener>, Error> TcpListener::Listen(std::string_view address) {
  std::vector<Endpoint> endpoints;
  const auto deadline = Steady::now() + DialOptions{}.timeout;
  if (Error err = Endpoints(address, {}, deadline, endpoints)) {
    return {nullptr, Error::New("listen tcp: " + err.Message())};
  }
  const Endpoint& ep = endpoints.front();
  const std::string where = ToNetAddr(ep).String();
  const int fd = socket(ep.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {nullptr, OpFailure("listen", where, "socket: " + ErrnoText(errno))};
  auto fail = [&](std::string_view call) {
    const int err = errno;
    close(fd);
    return std::pair<std::unique_ptr<TcpListener>, Error>{
        nullptr, OpFailure("listen", where, std::string(call) + ": " + ErrnoText(err))};
  };
  if (!SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1)) return fail("setsockopt");
  if (bind(fd, reinterpret_cast<const sockaddr*>(&ep.ss), ep.len) != 0) return fail("bind");
  constexpr int kBacklog = 1024;
  if (listen(fd, kBacklog) != 0) return fail("listen");
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail("getsockname");
  return {std::unique_ptr<TcpListener>(new TcpListener(fd, ToNetAddr(ss))), Error()};
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) close(fd_);
}

std::pair<std::unique_ptr<TcpConn>, Error> TcpListener::Accept(Time deadline) {
  const std::string where = addr_.String();
  if (fd_ < 0) return {nullptr, OpClosed("accept", where)};
  if (deadline != Time{} && Now() >= deadline) return {nullptr, OpTimeout("accept", where)};
  for (;;) {
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // Peers built on this answer in small pieces; don't let Nagle hold them.
      SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
      return {std::make_unique<TcpConn>(fd), Error()};
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {nullptr, OpFailure("accept", where, "accept: " + ErrnoText(errno))};
    }
    const int w = WaitFd(fd_, POLLIN, deadline);
    if (w == kTimedOut) return {nullptr, OpTimeout("accept", where)};
    if (w != kReady) return {nullptr, OpFailure("accept", where, ErrnoText(w))};
  }
}

Error TcpListener::Close() {
  if (fd_ < 0) return OpClosed("close", addr_.String());
  if (close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    return OpFailure("close", addr_.String(), ErrnoText(errno));
  }
  return Error();
}

}  // namespace base
