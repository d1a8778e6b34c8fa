/*
 * Supplies the steps of a c-ares lookup, while the caller drives the channel. A caller makes a
 * channel, refuses unusable names with RejectName, rotates the servers, starts the query, and lets
 * its callback pass the result to CollectAddrInfo. AnswerResult then turns the collected answer
 * into addresses or an error, using socket notes copied before the query began. RejectName has to
 * come before StartAddrInfo, which passes the name on as a C string.
 */
#include "base/ares_lookup.h"

#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/ares_sockets.h"
#include "base/error_text.h"
#include "base/resolver_config.h"
#include "base/stop.h"

namespace base {
namespace {

int AresLibraryInit() {
  // A local static runs the library's initialisation once, even with concurrent first callers; a
  // failure is remembered and returned to later callers as well.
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

std::string What(const std::string& host) {
  return "lookup " + host + ": ";
}

}  // namespace

Result<AresChannel> NewAresChannel(const std::string& what, const std::vector<std::string>& servers,
                                   const ares_options& extra, int extra_optmask,
                                   SocketNotes* notes) {
  if (int rc = AresLibraryInit(); rc != ARES_SUCCESS) {
    return {{}, Error::New(what + AresText(rc))};
  }
  const ResolverOptions resolver = SystemResolverOptions();
  AresInit init = ToAresInit(resolver);
  // The callback and its data are the only values taken from `extra`. A further kind of option
  // needs its field copied here too, since its mask bit alone would make c-ares read whatever
  // init.options holds.
  if (extra_optmask & ARES_OPT_SOCK_STATE_CB) {
    init.options.sock_state_cb = extra.sock_state_cb;
    init.options.sock_state_cb_data = extra.sock_state_cb_data;
  }
  init.optmask |= extra_optmask;
  AresChannel out{nullptr, resolver.rotate};
  if (int rc = ares_init_options(&out.channel, &init.options, init.optmask); rc != ARES_SUCCESS) {
    return {{}, Error::New(what + AresText(rc))};
  }
  if (!servers.empty()) {
    std::string csv;
    for (const std::string& s : servers) csv += (csv.empty() ? "" : ",") + s;
    if (int rc = ares_set_servers_ports_csv(out.channel, csv.c_str()); rc != ARES_SUCCESS) {
      // The caller gets an empty AresChannel on failure, so the channel has to be destroyed here
      // or it would leak.
      ares_destroy(out.channel);
      return {{}, Error::New(what + "bad name server list: " + AresText(rc))};
    }
  }
  ares_set_socket_functions(out.channel, &kRefusalAwareSockets, notes);
  return {out, Error()};
}

void RotateForNextLookup(const AresChannel& channel) {
  static std::atomic<unsigned> next_turn{0};
  // The counter is shared by all channels, so lookups on different channels also take successive
  // turns.
  if (channel.rotate) (void)RotateServers(channel.channel, next_turn.fetch_add(1));
}

void CollectAddrInfo(AresAnswer& answer, int status, ares_addrinfo* result) {
  answer.done = true;
  answer.status = status;
  if (result == nullptr) return;
  for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
    if (n->ai_family != AF_INET && n->ai_family != AF_INET6) continue;
    // Keeps the copy below within the sockaddr_storage it writes to.
    if (n->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SockAddr addr;
    std::memcpy(&addr.ss, n->ai_addr, n->ai_addrlen);
    addr.len = static_cast<socklen_t>(n->ai_addrlen);
    // Cleared before the comparison, so that entries differing only in port count as one address.
    addr.SetPort(0);
    bool seen = false;
    for (const SockAddr& a : answer.addrs) {
      seen = seen || (a.len == addr.len && std::memcmp(&a.ss, &addr.ss, addr.len) == 0);
    }
    if (!seen) answer.addrs.push_back(addr);
  }
  ares_freeaddrinfo(result);
}

void StartAddrInfo(const AresChannel& channel, const std::string& host,
                   ares_addrinfo_callback callback, void* arg) {
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ares_getaddrinfo(channel.channel, host.c_str(), nullptr, &hints, callback, arg);
}

Error RejectName(const std::string& host) {
  if (host.find('\0') != std::string::npos) return Error::New(What(host) + "no such host");
  return Error();
}

Error LookupTimedOut(const std::string& host) {
  return Error::Wrap(ErrDeadlineExceeded, What(host) + ErrDeadlineExceeded.Message());
}

Error LookupInterrupted(const std::string& host) {
  return Error::Wrap(ErrInterrupted, What(host) + ErrInterrupted.Message());
}

Result<std::vector<SockAddr>> AnswerResult(const std::string& host, AresAnswer answer,
                                           const SocketNotes& at_start, const SocketNotes& now) {
  if (answer.status == ARES_ETIMEOUT) return {{}, LookupTimedOut(host)};
  if (answer.status == ARES_ECONNREFUSED) {
    // The notes are running totals, so only growth since the start concerns this query: refusals
    // going from 2 to 3 means a refusal at the network, while 2 and 2 does not. A refusal takes
    // precedence over a failed socket; if neither count grew, the status falls through to "server
    // misbehaving".
    if (now.refusals > at_start.refusals) {
      return {{}, Error::New(What(host) + ErrnoText(ECONNREFUSED))};
    }
    if (now.open_failures > at_start.open_failures) {
      return {{}, Error::New(What(host) + "socket: " + ErrnoText(now.open_errno))};
    }
  }
  if (answer.status != ARES_SUCCESS) return {{}, Error::New(What(host) + AresText(answer.status))};
  // A successful query can still leave no usable address; reporting that as an error means a
  // result without an error holds at least one.
  if (answer.addrs.empty()) return {{}, Error::New(What(host) + "no such host")};
  return {std::move(answer.addrs), Error()};
}

}  // namespace base
