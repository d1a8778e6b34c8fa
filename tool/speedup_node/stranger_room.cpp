/*
 * Puts one lock around a StrangerBudget and a map from each id to the loop that holds it, and
 * keeps the two in step. Enter and AnyVictim take the victim out of both before they return, so no
 * second caller can be given the same one.
 */
#include "tool/speedup_node/stranger_room.h"

namespace speedup_node {

std::optional<StrangerRoom::Victim> StrangerRoom::Enter(uint64_t id, const Ip& source,
                                                        ServingLoop* owner) {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<Victim> out;
  if (const std::optional<uint64_t> victim = budget_.Victim(source)) {
    // Read before CountOut, which lowers the victim's network count and would make a full network
    // look below its share.
    const bool block_full = budget_.FromBlockOf(source) >= static_cast<size_t>(limits_.per_block);
    out = CountOut(*victim, block_full);
  }
  owners_.emplace(id, owner);
  try {
    budget_.Add(id, source);
  } catch (...) {
    owners_.erase(id);
    throw;
  }
  return out;
}

std::optional<StrangerRoom::Victim> StrangerRoom::AnyVictim() {
  std::lock_guard<std::mutex> lock(mu_);
  const std::optional<uint64_t> victim = budget_.AnyVictim();
  if (!victim) return std::nullopt;
  return CountOut(*victim, false);
}

void StrangerRoom::Leave(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  budget_.Remove(id);
  owners_.erase(id);
}

std::optional<StrangerRoom::Victim> StrangerRoom::CountOut(uint64_t id, bool block_full) {
  Victim v{id, nullptr, block_full};
  if (const auto it = owners_.find(id); it != owners_.end()) {
    v.owner = it->second;
    owners_.erase(it);
  }
  budget_.Remove(id);
  return v;
}

}  // namespace speedup_node
