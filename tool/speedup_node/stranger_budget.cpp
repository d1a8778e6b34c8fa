/*
 * Keeps count of waiting strangers and picks at random which one gives up its place. Each id
 * stands in a list of all strangers and in one for its network, and its index in both is recorded,
 * so removal searches neither list. A caller asks Victim, removes the id it names, then calls Add,
 * which checks no limit itself.
 */
#include "tool/speedup_node/stranger_budget.h"

#include <algorithm>

#include "tool/speedup_node/admission.h"

namespace speedup_node {

StrangerLimits StrangerLimitsFor(int total) {
  // The division rounds down: a total of 1024 gives 256 per network, but 3 would give 0 and is
  // raised to 1.
  return StrangerLimits{.total = total, .per_block = std::max(1, total / kStrangerBlockShare)};
}

StrangerBudget::StrangerBudget(StrangerLimits limits, uint64_t seed)
    : limits_(limits), random_(seed) {}

std::optional<uint64_t> StrangerBudget::Victim(const Ip& source) {
  // The network's share is tested before the total; otherwise a flood from one network into a full
  // budget could push out strangers of others.
  const auto block = blocks_.find(SourceBlock(source).net);
  if (block != blocks_.end() && block->second.size() >= static_cast<size_t>(limits_.per_block)) {
    return Pick(block->second);
  }
  if (all_.size() >= static_cast<size_t>(limits_.total)) return Pick(all_);
  return std::nullopt;
}

std::optional<uint64_t> StrangerBudget::AnyVictim() {
  if (all_.empty()) return std::nullopt;
  return Pick(all_);
}

void StrangerBudget::Add(uint64_t id, const Ip& source) {
  const Ip block = SourceBlock(source).net;
  std::vector<uint64_t>& in_block = blocks_[block];
  // Room first, so that running out of memory leaves the records as they
  // were.
  for (std::vector<uint64_t>* ids : {&all_, &in_block}) {
    if (ids->size() == ids->capacity()) ids->reserve(std::max<size_t>(8, 2 * ids->size()));
  }
  places_.emplace(id, Place{block, all_.size(), in_block.size()});
  all_.push_back(id);
  in_block.push_back(id);
}

void StrangerBudget::Remove(uint64_t id) {
  const auto it = places_.find(id);
  if (it == places_.end()) return;
  const Place place = it->second;
  Erase(all_, place.in_all, places_, false);
  const auto block = blocks_.find(place.block);
  Erase(block->second, place.in_block, places_, true);
  if (block->second.empty()) blocks_.erase(block);
  places_.erase(id);
}

// Swaps the last id into the hole, so that picking stays one index away.
void StrangerBudget::Erase(std::vector<uint64_t>& ids, size_t index,
                           std::unordered_map<uint64_t, Place>& places, bool block_index) {
  const uint64_t moved = ids.back();
  ids[index] = moved;
  ids.pop_back();
  // With {5, 7, 9} and index 0, 9 moves to the front and its recorded index becomes 0. If the last
  // id itself goes, no place changes.
  if (index < ids.size()) {
    Place& p = places.at(moved);
    (block_index ? p.in_block : p.in_all) = index;
  }
}

uint64_t StrangerBudget::Pick(const std::vector<uint64_t>& ids) {
  // Both ends are inclusive, so ids must not be empty: size() - 1 would wrap around.
  std::uniform_int_distribution<size_t> index(0, ids.size() - 1);
  return ids[index(random_)];
}

size_t StrangerBudget::FromBlockOf(const Ip& source) const {
  const auto it = blocks_.find(SourceBlock(source).net);
  return it == blocks_.end() ? 0 : it->second.size();
}

}  // namespace speedup_node
