// Name resolution that an event loop drives: no thread and no wait of its
// own. The loop's Poller watches the resolver's sockets under tags of the
// resolver's range; the loop hands those events to OnEvent, calls OnTime
// every round and lets its wait end by NextDeadline. A finished lookup is
// reported to its Done from one of those calls, on the loop's thread.
//
//   auto [resolver, err] = LoopResolver::New(poller);
//   resolver->Start("example.net", MonoNow() + 5s, [](auto result) { ... });
//   for (;;) {
//     auto waited = poller.Wait(Earliest(my_deadline, resolver->NextDeadline()), events);
//     for (event : events) resolver->IsMine(event.tag) ? resolver->OnEvent(event) : ...;
//     resolver->OnTime(MonoNow());
//   }
//
// Results and their texts are those of Resolve (resolver.h) for the same
// case. One c-ares channel serves every lookup of the resolver, so its
// name servers are asked over the same sockets; the resolv.conf options
// apply as for Resolve, except that `rotate` cannot move the name servers
// on while another lookup of the channel is in flight (c-ares forbids it):
// such a lookup starts at the server the previous one started at.
//
// A refusal at the network (nothing listens where a name server should)
// is counted on the channel, as the sockets are the channel's: a lookup
// that c-ares ends as refused reads "connection refused" when such a
// refusal came while it was in flight, and "server misbehaving" (a REFUSED
// or SERVFAIL answer) when none did. All lookups of a channel ask the same
// servers, so a refusal during a lookup is one its own queries could meet.
//
// Not thread-safe: one loop owns it. A Done may call Start and Cancel, but
// must not destroy the resolver.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/clock.h"
#include "base/poller.h"
#include "base/result.h"

namespace base {

class LoopResolver {
 public:
  using Done = std::function<void(Result<std::vector<SockAddr>>)>;
  // Tags at or above kFirstTag (and at most Poller::kMaxTag) are the
  // resolver's; the loop keeps its own tags below kFirstTag.
  static constexpr uint64_t kFirstTag = Poller::kMaxTag - 4096;

  // name_servers empty: the system's configuration, as Resolve (resolv.conf
  // options included); otherwise "ip" or "ip:port" entries, as
  // ResolverUsing. The poller must outlive the resolver.
  static Result<std::unique_ptr<LoopResolver>> New(Poller& poller,
                                                   std::vector<std::string> name_servers = {});
  // Cancels what is pending; no Done is called from it.
  ~LoopResolver();
  LoopResolver(const LoopResolver&) = delete;
  LoopResolver& operator=(const LoopResolver&) = delete;

  using LookupId = uint64_t;
  // Looks up the addresses of `host`, each with port 0. Done is called
  // exactly once, later, from OnEvent or OnTime (never from inside Start),
  // with the result Resolve would give: "lookup <host>: no such host", "...
  // i/o timeout" wrapping ErrDeadlineExceeded once `deadline` passes (even
  // when c-ares would go on asking), "... connection refused", "...
  // operation interrupted" wrapping ErrInterrupted at the stop request
  // (stop.h). A zero deadline means none of the lookup's own: c-ares's
  // timeouts and tries bound it. An IP literal or a hosts-file answer may
  // complete at the next OnTime or OnEvent. Ids are never 0.
  LookupId Start(const std::string& host, MonoTime deadline, Done done);
  // Done is never called for `id`; safe for an id already completed.
  void Cancel(LookupId id);

  bool IsMine(uint64_t tag) const { return tag >= kFirstTag && tag <= Poller::kMaxTag; }
  // An event of the poller with one of the resolver's tags.
  void OnEvent(const Poller::Event& event);
  // The earliest time the loop must call OnTime (c-ares's own retry timer,
  // the lookups' deadlines; a time already past when a result waits to be
  // given), or MonoTime{} when nothing is pending.
  MonoTime NextDeadline() const;
  // The loop calls it every round; cheap when nothing is due.
  void OnTime(MonoTime now);
  // Lookups started whose Done has not been called, cancelled ones aside.
  size_t Pending() const;

 private:
  struct State;
  explicit LoopResolver(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace base
