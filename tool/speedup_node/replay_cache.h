// Requests seen recently, so that a request replayed as it was sent is
// refused. This stops verbatim replay only: the handshake does not
// authenticate, and whoever has seen one handshake can still forge a new
// request.
//
// A request is known by its session id (in any case), its hops and its
// destination together: a node that is its own next hop sees the session id
// again with fewer hops, which is another request. Only requests of the
// probe's shape are recorded, that is from clients that showed the key, so
// a stranger cannot fill the cache to push out what it holds.
//
// Bounded in time and memory: a request is remembered for `keep` after it
// was first seen, and of at most `capacity` requests, the oldest going
// first when it is full (so under a flood of keyed requests the window
// shrinks to the last `capacity`). Each is held as a 64-bit hash with its
// time, under 64 bytes with the containers' own; the defaults hold 65,536
// requests of the last 10 minutes in under 4 MiB. Two requests with one
// hash only make the later one refused; to aim that at a client, one would
// have to know its request, random session id included, before it is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/clock.h"
#include "tool/speedup_node/request.h"

namespace speedup_node {

struct ReplayLimits {
  size_t capacity = 65536;
  std::chrono::seconds keep{600};
};

class ReplayCache {
 public:
  explicit ReplayCache(ReplayLimits limits = ReplayLimits{}) : limits_(limits) {}
  ReplayCache(const ReplayCache&) = delete;
  ReplayCache& operator=(const ReplayCache&) = delete;

  // Records `request` as seen at `now` and says true, or says false when it
  // was seen within `keep` before `now` (a replay, which is not recorded
  // again: the first sighting's time stands).
  bool FirstSeen(const NodeRequest& request, base::MonoTime now);

  // Requests remembered now.
  size_t Size() const;
  const ReplayLimits& limits() const { return limits_; }

 private:
  void Forget(base::MonoTime now);

  const ReplayLimits limits_;
  mutable std::mutex mu_;
  std::deque<std::pair<uint64_t, base::MonoTime>> by_age_;  // oldest first
  std::unordered_set<uint64_t> seen_;
};

}  // namespace speedup_node
