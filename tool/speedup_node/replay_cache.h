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
// time in a ring, and its hash again in a table at most half full whose
// size is a power of two: 32 bytes a request once full (up to 48 for a
// capacity that is no power of two), so the defaults hold 65,536 requests
// of the last 10 minutes in 2 MiB. The storage starts empty and doubles
// as requests come, up to that bound, and is kept once grown: a node that
// never sees a keyed request never pays for it, and one that was flooded
// once is ready for the next. Two requests with one hash only make the
// later one refused; to aim that at a client, one would have to know its
// request, random session id included, before it is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "tool/speedup_node/request.h"

namespace speedup_node {

struct ReplayLimits {
  size_t capacity = 65536;
  std::chrono::seconds keep{600};
};

// The cache's storage without its lock and its hashing: distinct 64-bit
// hashes in the order they came, each with the time it came. A hash's place
// in the table is its low bits, so hashes must come well mixed.
class RecentHashes {
 public:
  explicit RecentHashes(ReplayLimits limits) : limits_(limits) {}

  // ReplayCache::FirstSeen for a hash.
  bool FirstSeen(uint64_t hash, base::MonoTime now);

  size_t size() const { return count_; }
  // Slots of the table now: 0 before the first request, then a power of
  // two at least twice the requests the ring can hold.
  size_t slots() const { return slots_.size(); }
  // Bytes held for the ring and the table.
  size_t StorageBytes() const;

 private:
  struct Seen {
    uint64_t hash;
    base::MonoTime at;
  };

  // The slot holding `hash` (not 0), or the empty one that ends its run;
  // the table must not be empty.
  size_t SlotOf(uint64_t hash) const;
  bool Contains(uint64_t hash) const;
  // `hash` must not be held already.
  void Insert(uint64_t hash);
  void Erase(uint64_t hash);
  void DropOldest();
  void Grow();

  const ReplayLimits limits_;
  // Oldest first from ring_[head_], count_ of them, wrapping at the end.
  std::vector<Seen> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  // Open addressing with linear probing; 0 marks an empty slot, so the hash
  // 0 is held by zero_held_ instead.
  std::vector<uint64_t> slots_;
  bool zero_held_ = false;
};

class ReplayCache {
 public:
  explicit ReplayCache(ReplayLimits limits = ReplayLimits{}) : limits_(limits), seen_(limits) {}
  ReplayCache(const ReplayCache&) = delete;
  ReplayCache& operator=(const ReplayCache&) = delete;

  // Records `request` as seen at `now` and says true, or says false when it
  // was seen within `keep` before `now` (a replay, which is not recorded
  // again: the first sighting's time stands).
  bool FirstSeen(const NodeRequest& request, base::MonoTime now);

  // Requests remembered now.
  size_t Size() const;
  // Bytes the storage holds now (it does not shrink).
  size_t StorageBytes() const;
  const ReplayLimits& limits() const { return limits_; }

 private:
  const ReplayLimits limits_;
  mutable std::mutex mu_;
  RecentHashes seen_;
};

// The hash a request is known by: equal for requests that differ only in
// the case of their session id, and otherwise from fields joined so that no
// two requests give one sequence of bytes.
uint64_t RequestHash(const NodeRequest& request);

}  // namespace speedup_node
