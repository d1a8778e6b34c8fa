// What every lookup through c-ares shares, whoever drives the channel (the
// blocking Resolve with its own poll loop, or an event loop through
// LoopResolver): the channel as the system's configuration or a list of
// name servers makes it, the query, the collection of its answer and the
// texts of its failures. Internal to this layer.
#pragma once

#include <ares.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/ares_sockets.h"
#include "base/error.h"
#include "base/result.h"

namespace base {

// A channel made by NewAresChannel. `rotate` asks RotateForNextLookup to
// move the name servers on before each lookup.
struct AresChannel {
  ares_channel channel = nullptr;
  bool rotate = false;
};

// The system's configuration (resolv.conf options as resolver_config.h
// reads them), asking only `servers` ("ip" or "ip:port") when there are
// any. `extra` adds options of the caller's own (its mask in
// extra_optmask) to those. Every socket of the channel goes through the
// refusal-aware functions of ares_sockets.h, noting into *notes, which
// must outlive the channel. Errors read `what` then the cause.
Result<AresChannel> NewAresChannel(const std::string& what, const std::vector<std::string>& servers,
                                   const ares_options& extra, int extra_optmask,
                                   SocketNotes* notes);

// As the C library does it: each lookup of the process starts at the next
// server. A rotation that fails (c-ares refuses to change the servers of a
// channel with queries in flight) leaves the order as it is.
void RotateForNextLookup(const AresChannel& channel);

// The addresses of a lookup as they arrive, deduplicated, in c-ares's
// order; `status` is the last ARES_ status.
struct AresAnswer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<SockAddr> addrs;
};

// Takes (and frees) what ares_getaddrinfo gives its callback.
void CollectAddrInfo(AresAnswer& answer, int status, ares_addrinfo* result);

// Asks for the TCP addresses of `host`, of either family.
void StartAddrInfo(const AresChannel& channel, const std::string& host,
                   ares_addrinfo_callback callback, void* arg);

// A name the C library would read differently from us (one holding a
// NUL, at which it would stop and look up another name): the failure to
// give without asking anyone, else no error.
Error RejectName(const std::string& host);

// "lookup <host>: i/o timeout", wrapping ErrDeadlineExceeded.
Error LookupTimedOut(const std::string& host);
// "lookup <host>: operation interrupted", wrapping ErrInterrupted.
Error LookupInterrupted(const std::string& host);

// The outcome of a completed query, given what its channel's sockets met
// from its start (`at_start`) to now. c-ares's ARES_ECONNREFUSED, which a
// REFUSED or SERVFAIL answer also gives, means "connection refused" only
// when a refusal at the network came meanwhile, and "socket: <reason>"
// when a socket could not be made: the fault is then this host's, not a
// name server's.
Result<std::vector<SockAddr>> AnswerResult(const std::string& host, AresAnswer answer,
                                           const SocketNotes& at_start, const SocketNotes& now);

}  // namespace base
