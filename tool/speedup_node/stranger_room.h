// The node's stranger budget (stranger_budget.h) shared by its serving
// loops: each loop holds its own strangers, and the budget counts and picks
// victims among all of them, so the node holds no more than -strangers in
// all, and a network no more than its share, however connections spread
// over the loops. A victim is counted out at once; one held by another
// loop is dropped by that loop (ServingLoop::DropStranger). The lock is
// held for the bookkeeping only.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "tool/speedup_node/address_list.h"
#include "tool/speedup_node/stranger_budget.h"

namespace speedup_node {

class ServingLoop;

class StrangerRoom {
 public:
  StrangerRoom(StrangerLimits limits, uint64_t seed) : limits_(limits), budget_(limits, seed) {}
  StrangerRoom(const StrangerRoom&) = delete;
  StrangerRoom& operator=(const StrangerRoom&) = delete;

  // A stranger counted out to make room, and the loop that holds it.
  struct Victim {
    uint64_t id = 0;
    ServingLoop* owner = nullptr;
    bool block_full = false;  // picked for the new one's network, at its share
  };
  // Counts stranger `id` from `source`, held by `owner`, after making room
  // for it: the victim, if one was needed.
  std::optional<Victim> Enter(uint64_t id, const Ip& source, ServingLoop* owner);
  // Counts out a random stranger, for room the system has run out of.
  std::optional<Victim> AnyVictim();
  // Stops counting `id`; nothing happens for an id not counted.
  void Leave(uint64_t id);

  // Ids unique across the loops, from 1.
  uint64_t NewId() { return next_id_.fetch_add(1, std::memory_order_relaxed); }
  const StrangerLimits& limits() const { return limits_; }

 private:
  std::optional<Victim> CountOut(uint64_t id, bool block_full);

  const StrangerLimits limits_;
  std::atomic<uint64_t> next_id_{1};
  std::mutex mu_;
  StrangerBudget budget_;
  std::unordered_map<uint64_t, ServingLoop*> owners_;
};

}  // namespace speedup_node
