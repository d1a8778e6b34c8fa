#include "tool/speedup_node/stranger_budget.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace speedup_node {
namespace {

Ip V4(const std::string& text) {
  Ip ip;
  ip.family = AF_INET;
  inet_pton(AF_INET, text.c_str(), ip.bytes.data());
  return ip;
}

TEST(StrangerBudget, HasRoomUntilFullThenNamesAWaitingStranger) {
  StrangerBudget budget(StrangerLimits{.total = 4, .per_block = 4}, 1);
  EXPECT_FALSE(budget.AnyVictim());
  const std::string sources[] = {"10.0.0.1", "10.0.1.1", "10.0.2.1", "10.0.3.1"};
  for (uint64_t id = 1; id <= 4; ++id) {
    ASSERT_FALSE(budget.Victim(V4(sources[id - 1])));
    budget.Add(id, V4(sources[id - 1]));
  }
  // Over many draws the victim is always one that waits, and not always
  // the same one.
  std::set<uint64_t> seen;
  for (int i = 0; i < 200; ++i) {
    const std::optional<uint64_t> victim = budget.Victim(V4("10.0.9.1"));
    ASSERT_TRUE(victim);
    ASSERT_GE(*victim, 1u);
    ASSERT_LE(*victim, 4u);
    seen.insert(*victim);
  }
  EXPECT_EQ(seen.size(), 4u);
  const std::optional<uint64_t> any = budget.AnyVictim();  // while there is room too
  ASSERT_TRUE(any);
  EXPECT_TRUE(*any >= 1 && *any <= 4);

  budget.Remove(2);
  budget.Remove(2);  // a second removal changes nothing
  EXPECT_EQ(budget.size(), 3u);
  EXPECT_FALSE(budget.Victim(V4("10.0.9.1")));
}

TEST(StrangerBudget, ANetworkAtItsShareMakesRoomFromItself) {
  StrangerBudget budget(StrangerLimits{.total = 10, .per_block = 3}, 2);
  for (uint64_t id = 1; id <= 3; ++id) budget.Add(id, V4("192.0.2." + std::to_string(id)));
  budget.Add(10, V4("198.51.100.7"));
  EXPECT_EQ(budget.FromBlockOf(V4("192.0.2.200")), 3u);
  // Another address of the full /24 costs one of that /24, never the
  // other network's; the other network still has room.
  for (int i = 0; i < 100; ++i) {
    const std::optional<uint64_t> victim = budget.Victim(V4("192.0.2.99"));
    ASSERT_TRUE(victim);
    EXPECT_NE(*victim, 10u);
  }
  EXPECT_FALSE(budget.Victim(V4("198.51.100.8")));
}

TEST(StrangerBudget, KeepsItsRecordsRightThroughRemovalsInAnyOrder) {
  StrangerBudget budget(StrangerLimits{.total = 100, .per_block = 100}, 3);
  for (uint64_t id = 0; id < 50; ++id) budget.Add(id, V4("10.0." + std::to_string(id % 3) + ".1"));
  for (uint64_t id = 0; id < 50; id += 2) budget.Remove(id);
  EXPECT_EQ(budget.size(), 25u);
  // Only the odd ones are left to be picked.
  StrangerBudget full(StrangerLimits{.total = 25, .per_block = 25}, 4);
  for (uint64_t id = 0; id < 50; ++id) full.Add(id, V4("10.0.0.1"));
  for (uint64_t id = 0; id < 50; id += 2) full.Remove(id);
  for (int i = 0; i < 200; ++i) {
    const std::optional<uint64_t> victim = full.Victim(V4("10.0.0.2"));
    ASSERT_TRUE(victim);
    EXPECT_EQ(*victim % 2, 1u);
  }
  for (uint64_t id = 1; id < 50; id += 2) full.Remove(id);
  EXPECT_EQ(full.size(), 0u);
  EXPECT_EQ(full.FromBlockOf(V4("10.0.0.1")), 0u);
}

}  // namespace
}  // namespace speedup_node
