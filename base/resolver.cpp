#include "base/resolver.h"

#include <ares.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "base/error_text.h"
#include "base/stop.h"

namespace base {
namespace {

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<SockAddr> addrs;
};

void OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (result == nullptr) return;
  for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
    if (n->ai_family != AF_INET && n->ai_family != AF_INET6) continue;
    if (n->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SockAddr addr;
    std::memcpy(&addr.ss, n->ai_addr, n->ai_addrlen);
    addr.len = static_cast<socklen_t>(n->ai_addrlen);
    addr.SetPort(0);
    bool seen = false;
    for (const SockAddr& a : lookup->addrs) {
      seen = seen || (a.len == addr.len && std::memcmp(&a.ss, &addr.ss, addr.len) == 0);
    }
    if (!seen) lookup->addrs.push_back(addr);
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
    default:
      return LowerFirst(ares_strerror(status));
  }
}

enum class LookupEnd { kDone, kTimedOut, kStopped };

// Drives one query until it completes, the deadline passes or the stop
// request comes.
LookupEnd RunLookup(ares_channel channel, const Lookup& lookup, MonoTime deadline) {
  while (!lookup.done) {
    if (StopRequested()) return LookupEnd::kStopped;
    const auto left = deadline - MonoNow();
    if (left <= MonoTime::duration::zero()) return LookupEnd::kTimedOut;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    // The stop request's descriptor comes first; the resolver's follow.
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    fds[0] = pollfd{StopFd(), POLLIN, 0};
    nfds_t count = 1;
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
      return LookupEnd::kDone;
    }
    if (rc == 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    if (fds[0].revents != 0) return LookupEnd::kStopped;
    for (nfds_t i = 1; i < count && !lookup.done; ++i) {
      const short ev = fds[i].revents;
      if (ev == 0) continue;
      ares_process_fd(channel, (ev & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                      (ev & (POLLOUT | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  return LookupEnd::kDone;
}

Result<std::vector<SockAddr>> ResolveWith(const std::string& host,
                                          const std::vector<std::string>& servers,
                                          MonoTime deadline) {
  const std::string what = "lookup " + host + ": ";
  // The C library would stop at a NUL and look up a different name.
  if (host.find('\0') != std::string::npos) return {{}, Error::New(what + "no such host")};
  if (int rc = AresLibraryInit(); rc != ARES_SUCCESS) return {{}, Error::New(what + AresText(rc))};
  ares_channel channel = nullptr;
  ares_options options{};
  if (int rc = ares_init_options(&channel, &options, 0); rc != ARES_SUCCESS) {
    return {{}, Error::New(what + AresText(rc))};
  }
  if (!servers.empty()) {
    std::string csv;
    for (const std::string& s : servers) csv += (csv.empty() ? "" : ",") + s;
    if (int rc = ares_set_servers_ports_csv(channel, csv.c_str()); rc != ARES_SUCCESS) {
      ares_destroy(channel);
      return {{}, Error::New(what + "bad name server list: " + AresText(rc))};
    }
  }
  Lookup lookup;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, OnAddrInfo, &lookup);
  const LookupEnd end = RunLookup(channel, lookup, deadline);
  ares_destroy(channel);  // closes its sockets; a pending query completes as cancelled

  if (end == LookupEnd::kStopped) {
    return {{}, Error::Wrap(ErrInterrupted, what + ErrInterrupted.Message())};
  }
  if (end == LookupEnd::kTimedOut || lookup.status == ARES_ETIMEOUT) {
    return {{}, Error::Wrap(ErrDeadlineExceeded, what + ErrDeadlineExceeded.Message())};
  }
  if (lookup.status != ARES_SUCCESS) return {{}, Error::New(what + AresText(lookup.status))};
  if (lookup.addrs.empty()) return {{}, Error::New(what + "no such host")};
  return {std::move(lookup.addrs), Error()};
}

}  // namespace

Result<std::vector<SockAddr>> Resolve(const std::string& host, MonoTime deadline) {
  return ResolveWith(host, {}, deadline);
}

ResolveFunc ResolverUsing(std::vector<std::string> name_servers) {
  return [servers = std::move(name_servers)](const std::string& host, MonoTime deadline) {
    return ResolveWith(host, servers, deadline);
  };
}

}  // namespace base
