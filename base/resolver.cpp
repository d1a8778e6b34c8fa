/*
 * Runs each lookup on a c-ares channel of its own, driven on the calling thread. The query writes
 * its outcome through a callback into an AresAnswer on the stack, a poll loop feeds socket events
 * to the channel until that answer is done, and the channel is destroyed before the answer is
 * read. Both public entries share this path and differ only in the servers they pass.
 */
#include "base/resolver.h"

#include <ares.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>

#include "base/ares_lookup.h"
#include "base/stop.h"

namespace base {
namespace {

void OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  CollectAddrInfo(*static_cast<AresAnswer*>(arg), status, result);
}

enum class LookupEnd { kDone, kTimedOut, kStopped };

// Drives one query until it completes, the deadline passes or the stop
// request comes.
LookupEnd RunLookup(ares_channel channel, const AresAnswer& lookup, MonoTime deadline) {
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
      // Idle slots are skipped, so an index in fds does not match the one in socks; the socket is
      // read back from fds later.
      if (events != 0) fds[count++] = pollfd{socks[i], events, 0};
    }
    // Rounded up: with less than a microsecond left the cast gives 0, and a zero wait would make
    // the loop spin until the deadline.
    const auto left_us = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
    timeval max_tv{static_cast<time_t>(left_us / 1000000),
                   static_cast<suseconds_t>(left_us % 1000000)};
    timeval tv{};
    // Picks the sooner of our deadline and c-ares's next retry. The result points at max_tv or tv,
    // so both must outlive the wait.
    const timeval* wait = ares_timeout(channel, &max_tv, &tv);
    const timespec ts{wait->tv_sec, static_cast<long>(wait->tv_usec) * 1000};
    const int rc = ppoll(fds, count, &ts, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      ares_cancel(channel);  // completes the query with an error status
      return LookupEnd::kDone;
    }
    if (rc == 0) {
      // No socket is ready, but c-ares must still run its timers to resend or give up; the loop
      // then checks the deadline again.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    if (fds[0].revents != 0) return LookupEnd::kStopped;
    for (nfds_t i = 1; i < count && !lookup.done; ++i) {
      const short ev = fds[i].revents;
      if (ev == 0) continue;
      // An error or hangup is reported as both readable and writable, so c-ares meets the failure
      // in its own socket call.
      ares_process_fd(channel, (ev & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                      (ev & (POLLOUT | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  return LookupEnd::kDone;
}

Result<std::vector<SockAddr>> ResolveWith(const std::string& host,
                                          const std::vector<std::string>& servers,
                                          MonoTime deadline) {
  if (Error err = RejectName(host)) return {{}, err};
  SocketNotes notes;
  auto [channel, err] = NewAresChannel("lookup " + host + ": ", servers, ares_options{}, 0, &notes);
  if (err) return {{}, err};
  RotateForNextLookup(channel);
  AresAnswer lookup;
  StartAddrInfo(channel, host, OnAddrInfo, &lookup);
  const LookupEnd end = RunLookup(channel.channel, lookup, deadline);
  // Must come while `lookup` is alive, since a pending query's callback still writes to it.
  ares_destroy(channel.channel);  // closes its sockets; a pending query completes as cancelled

  if (end == LookupEnd::kStopped) return {{}, LookupInterrupted(host)};
  if (end == LookupEnd::kTimedOut) return {{}, LookupTimedOut(host)};
  return AnswerResult(host, std::move(lookup), SocketNotes{}, notes);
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
