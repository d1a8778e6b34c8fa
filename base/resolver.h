// Name resolution with a deadline. The dialer and anyone who must check an
// address before connecting to it go through a ResolveFunc, so tests can
// put their own answers in its place.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/address.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace base {

// Addresses of `host` in the resolver's order, each with port 0, or an
// error whose text reads "lookup <host>: <cause>" ("no such host", "i/o
// timeout", which then wraps ErrDeadlineExceeded).
using ResolveFunc =
    std::function<Result<std::vector<SockAddr>>(const std::string& host, MonoTime deadline)>;

// The system's configuration (resolv.conf, the hosts file), through c-ares
// driven by our own poll loop, so the lookup ends when the deadline passes
// whatever the resolver's own timeouts and retries are. Within that, the
// options timeout:, attempts:, rotate and ndots: of resolv.conf (and
// RES_OPTIONS) count as the C library counts them (resolver_config.h). A
// name server that refuses the query at the network (nothing listens
// there) gives "connection refused"; no descriptor left for a socket to
// ask with gives "socket: " and the reason, as a dial's socket does.
Result<std::vector<SockAddr>> Resolve(const std::string& host, MonoTime deadline);

// As Resolve, but asking only these name servers ("ip" or "ip:port").
ResolveFunc ResolverUsing(std::vector<std::string> name_servers);

}  // namespace base
