// Room for strangers: connections that have not yet sent a complete,
// well-formed request. They cost the node one descriptor and a small record
// each, and have a budget of their own, apart from the connections being
// served (admission.h): a client that has shown nothing cannot take a
// keyed client's place, and a keyed client is a stranger only for its
// first round trip, so strangers do not count against -per-source.
//
// When the budget is full a new stranger still gets in: a randomly chosen
// one already waiting is dropped for it. Silent or garbage clients that
// reconnect as fast as they can then only shorten each other's wait, while
// a keyed client, which needs one round trip, is dropped with a small
// chance only. A client network (an IPv4 /24, an IPv6 /64, as admission
// counts them) gets 1/kStrangerBlockShare of the budget; a stranger from a
// network at its share takes the place of one from the same network, so a
// flood from one network cannot push out everyone else's.
//
// Bookkeeping only, for one thread: the caller closes what is dropped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "tool/speedup_node/address_list.h"

namespace speedup_node {

inline constexpr int kStrangerBlockShare = 4;

struct StrangerLimits {
  int total = 1024;
  int per_block = 1024 / kStrangerBlockShare;
};

// The limits for a budget of `total` strangers.
StrangerLimits StrangerLimitsFor(int total);

class StrangerBudget {
 public:
  StrangerBudget(StrangerLimits limits, uint64_t seed);

  // The stranger to drop before one from `source` can be added: none while
  // there is room, else a random one of the source's network when that is
  // at its share, else a random one of all.
  std::optional<uint64_t> Victim(const Ip& source);

  // A random one of all, for making room when the system, not the budget,
  // has none left; none when there is no stranger.
  std::optional<uint64_t> AnyVictim();

  // Counts stranger `id` (new) from `source`. Call Victim first and drop
  // what it names, or the budget is exceeded.
  void Add(uint64_t id, const Ip& source);
  // Stops counting `id`; nothing happens for an id not counted.
  void Remove(uint64_t id);

  size_t size() const { return all_.size(); }
  size_t FromBlockOf(const Ip& source) const;

 private:
  struct Place {
    Ip block;
    size_t in_all;    // index in all_
    size_t in_block;  // index in blocks_[block]
  };
  static void Erase(std::vector<uint64_t>& ids, size_t index,
                    std::unordered_map<uint64_t, Place>& places, bool block_index);
  uint64_t Pick(const std::vector<uint64_t>& ids);

  const StrangerLimits limits_;
  std::mt19937_64 random_;
  std::vector<uint64_t> all_;
  std::map<Ip, std::vector<uint64_t>> blocks_;  // erased when empty
  std::unordered_map<uint64_t, Place> places_;
};

}  // namespace speedup_node
