/*
 * Exercises the replay cache at three levels: whole requests through ReplayCache, RequestHash by
 * itself, and bare hashes fed to RecentHashes, where the test can choose which table slots
 * collide. Times are offsets added to a clock reading and passed in, so expiry is tested without
 * sleeping. Scripted steps share one cache and depend on the steps before them, so their order
 * matters. The last test replaces scripts with random hashes and compares each answer with a
 * simple deque and set.
 */
#include "tool/speedup_node/replay_cache.h"

#include <gtest/gtest.h>

#include <bit>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace speedup_node {
namespace {

using std::chrono::seconds;

// The id needs letters in it: kSessionUpper is the same id in capitals, and with digits alone the
// two would not test case folding.
const std::string kSession = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kSessionUpper = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
const std::string kOther = "11111111-2222-4333-8444-555555555555";

// Fills NodeRequest by position. Session and destination are both strings, so swapping those two
// fields in the struct would still compile and quietly change what the tests cover.
NodeRequest Req(const std::string& session, std::vector<std::string> hops, std::string dst) {
  return NodeRequest{session, std::move(hops), std::move(dst)};
}

struct Step {
  const char* name;
  NodeRequest request;
  int at;  // seconds from the start
  bool first_seen;
};

// Reads the clock once, so the steps of one call are exact offsets from each other. A second call
// on the same cache starts from a new, slightly later reading while the cache keeps its entries.
void Play(ReplayCache& cache, const std::vector<Step>& steps) {
  const base::MonoTime start = base::MonoNow();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(cache.FirstSeen(s.request, start + seconds(s.at)), s.first_seen);
  }
}

// Neither limit is reached here, so a refusal can only come from a request that matches an earlier
// one.
TEST(ReplayCache, KnowsARequestBySessionHopsAndDestinationTogether) {
  ReplayCache cache(ReplayLimits{.capacity = 100, .keep = seconds(60)});
  const std::vector<std::string> two = {"127.0.0.1:10300", "192.0.2.1:80"};
  const std::vector<std::string> one = {"192.0.2.1:80"};
  Play(
      cache,
      {
          {"entry", Req(kSession, two, "192.0.2.1:80"), 0, true},
          {"entry again", Req(kSession, two, "192.0.2.1:80"), 1, false},
          {"entry again, id in upper case", Req(kSessionUpper, two, "192.0.2.1:80"), 1, false},
          {"the node as its own next hop: fewer hops", Req(kSession, one, "192.0.2.1:80"), 1, true},
          {"the exit's request again", Req(kSession, one, "192.0.2.1:80"), 2, false},
          {"another destination", Req(kSession, two, "192.0.2.2:80"), 2, true},
          {"another session", Req(kOther, two, "192.0.2.1:80"), 2, true},
          {"hops split otherwise",
           Req(kOther, {"127.0.0.1:10300", "192.0.2.1:80", "192.0.2.1:80"}, "x:1"), 2, true},
          {"the last hop as destination", Req(kOther, {"127.0.0.1:10300"}, "192.0.2.1:80"), 2,
           true},
      });
  // Of the nine steps, the six that were new are held; the three refused ones added nothing.
  EXPECT_EQ(cache.Size(), 6u);
}

// Both ways of leaving, in one script. Had the replay at 9 renewed a, a would still be refused at
// 10; instead its age of 10 - 0 reaches `keep` and it counts as new. From 12 on nothing is old
// enough to expire, so entries leave by capacity alone.
TEST(ReplayCache, ForgetsAfterItsTimeAndBeyondItsCapacity) {
  ReplayCache cache(ReplayLimits{.capacity = 2, .keep = seconds(10)});
  const NodeRequest a = Req(kSession, {"192.0.2.1:80"}, "192.0.2.1:80");
  const NodeRequest b = Req(kSession, {"192.0.2.2:80"}, "192.0.2.2:80");
  const NodeRequest c = Req(kSession, {"192.0.2.3:80"}, "192.0.2.3:80");
  Play(cache, {
                  {"a", a, 0, true},
                  {"a replayed within its time", a, 9, false},
                  // The replay did not renew it.
                  {"a replayed once its time is over", a, 10, true},
                  {"b", b, 11, true},
                  {"c pushes out the oldest, a", c, 12, true},
                  {"a is new again, and pushes out b", a, 13, true},
                  {"c is still known", c, 13, false},
                  {"b is new again, and pushes out c", b, 14, true},
              });
  EXPECT_EQ(cache.Size(), 2u);
  // By 60 the entries from 13 and 14 are both past their 10 seconds, so c enters an empty cache
  // and the size drops to 1.
  Play(cache, {{"all forgotten after a quiet while", c, 60, true}});
  EXPECT_EQ(cache.Size(), 1u);
}

// Most pairs hold the same bytes divided differently, or differ only by padding. "abc" and "abc"
// with a NUL load as the same zero-padded word, so only the lengths fed first, 3 and 4, separate
// them. An empty hop against none is told apart by the hop count, 1 against 0.
TEST(ReplayCache, HashFoldsTheSessionsCaseOnlyAndKeepsFieldsApart) {
  struct Case {
    const char* name;
    NodeRequest a, b;
    bool same;
  };
  const std::string eight = "12345678";  // one whole word
  const std::vector<Case> cases = {
      {"session id in another case", Req(kSession, {"h:1"}, "d:1"),
       Req(kSessionUpper, {"h:1"}, "d:1"), true},
      {"a hop in another case", Req(kSession, {"h:1"}, "d:1"), Req(kSession, {"H:1"}, "d:1"),
       false},
      {"a destination in another case", Req(kSession, {"h:1"}, "d:1"),
       Req(kSession, {"h:1"}, "D:1"), false},
      {"a byte moved across hops", Req(kSession, {"ab", "c"}, "d:1"),
       Req(kSession, {"a", "bc"}, "d:1"), false},
      {"the last hop as destination", Req(kSession, {"h:1", "d:1"}, ""),
       Req(kSession, {"h:1"}, "d:1"), false},
      {"the session's end as a hop", Req("ab", {}, "d:1"), Req("a", {"b"}, "d:1"), false},
      {"a trailing NUL within a word", Req(kSession, {"abc"}, "d:1"),
       Req(kSession, {std::string("abc\0", 4)}, "d:1"), false},
      {"a trailing NUL after a whole word", Req(kSession, {eight}, "d:1"),
       Req(kSession, {eight + std::string(1, '\0')}, "d:1"), false},
      {"an empty hop more", Req(kSession, {"h:1"}, "d:1"), Req(kSession, {"h:1", ""}, "d:1"),
       false},
      {"all empty against no hops", Req("", {""}, ""), Req("", {}, ""), false},
      {"a word boundary in the session", Req(eight + eight, {}, "x"),
       Req(eight + eight + "x", {}, ""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RequestHash(c.a) == RequestHash(c.b), c.same);
  }
}

// Hashes below are picked by their table slot, their low bits: a capacity of
// 4 gives a table of 8 slots.
struct HashStep {
  uint64_t hash;
  // Seconds from the start. They must not go down within a case, since expiry stops at the first
  // entry in the ring that is still young.
  int at;
  bool first_seen;
};

TEST(ReplayCacheStorage, FindsHashesAcrossRunsThatWrapAndLoseMembers) {
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<HashStep> steps;
  };
  // In the second case 6, 14, 7 and 22 land in slots 6, 7, 0 and 1. Forgetting 6 moves 14 to slot
  // 6, 7 to slot 7 and 22 to slot 0, so a probe for 22 still reaches it. In the fourth case 6 sits
  // in its own slot and must stay, while 13 jumps from slot 7 over it into slot 5.
  const std::vector<Case> cases = {
      {"a run wrapping past the table's end",
       4,
       {{7, 0, true}, {15, 0, true}, {23, 0, true}, {23, 1, false}, {15, 1, false}, {7, 1, false}}},
      {"the run's head forgotten: the rest moves back, across the end",
       4,
       {{6, 0, true},
        {14, 5, true},
        {7, 5, true},
        {22, 5, true},
        {22, 10, false},  // 6 is forgotten here
        {14, 10, false},
        {7, 10, false},
        {6, 10, true}}},
      {"the run's head pushed out by a hash at another slot",
       4,
       {{6, 0, true},
        {14, 0, true},
        {7, 0, true},
        {22, 0, true},
        {3, 1, true},  // pushes out 6
        {22, 2, false},
        {14, 2, false},
        {7, 2, false},
        {3, 2, false},
        {6, 3, true}}},
      {"a member at its own slot stays when the hole is before it",
       4,
       {{5, 0, true},
        {6, 5, true},
        {13, 5, true},
        {6, 10, false},  // 5 is forgotten here
        {13, 10, false},
        {5, 10, true}}},
      {"a hole in the middle of a run",
       4,
       {{1, 0, true},
        {9, 5, true},
        {17, 5, true},
        {2, 5, true},     // at slot 4, past its own
        {17, 10, false},  // 1 is forgotten here, 9 moves back
        {9, 10, false},
        {2, 10, false},
        {1, 10, true}}},
      {"the hash 0 beside hashes at slot 0",
       4,
       {{0, 0, true},
        {8, 0, true},
        {16, 5, true},
        {0, 5, false},
        {16, 10, false},  // 0 and 8 are forgotten, 16 moves back
        {0, 10, true},
        {8, 10, true}}},
      {"pushed out in arrival order, round after round",
       3,
       {{1, 0, true},
        {9, 0, true},
        {17, 0, true},
        {25, 0, true},  // pushes out 1
        {33, 0, true},  // 9
        {17, 0, false},
        {25, 0, false},
        {33, 0, false},
        {1, 0, true},   // 17
        {9, 0, true},   // 25
        {17, 0, true},  // 33
        {1, 0, false},
        {9, 0, false},
        {17, 0, false},
        {25, 0, true}}},
      {"nothing held with capacity 0", 0, {{5, 0, true}, {5, 0, true}, {0, 0, true}, {0, 0, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With `keep` at 10, what came at 0 is gone by a step at 10 while what came at 5 remains,
    // which is how a case removes chosen members of a run.
    RecentHashes seen(ReplayLimits{.capacity = c.capacity, .keep = seconds(10)});
    const base::MonoTime start = base::MonoNow();
    for (size_t i = 0; i < c.steps.size(); i++) {
      SCOPED_TRACE(::testing::Message() << "step " << i << ", hash " << c.steps[i].hash);
      EXPECT_EQ(seen.FirstSeen(c.steps[i].hash, start + seconds(c.steps[i].at)),
                c.steps[i].first_seen);
      EXPECT_LE(seen.size(), c.capacity);
    }
  }
}

TEST(ReplayCacheStorage, GrowsOnlyAsRequestsComeAndKeepsWhatItHolds) {
  const size_t capacity = 1000;
  RecentHashes seen(ReplayLimits{.capacity = capacity, .keep = seconds(60)});
  EXPECT_EQ(seen.slots(), 0u);
  EXPECT_EQ(seen.StorageBytes(), 0u);
  const base::MonoTime now = base::MonoNow();
  // All at slot 0 of the first tables, so every growth moves long runs.
  auto hash = [](uint64_t i) { return i * 4096; };
  size_t growths = 0;
  for (uint64_t i = 0; i < capacity; i++) {
    const size_t before = seen.slots();
    ASSERT_TRUE(seen.FirstSeen(hash(i), now)) << i;
    if (seen.slots() != before) {
      growths++;
      // Asks for everything held so far right after the table is rebuilt, when an entry lost in
      // the move would show. Refused hashes are not recorded, so these lookups leave the count as
      // it was.
      for (uint64_t j = 0; j <= i; j++) ASSERT_FALSE(seen.FirstSeen(hash(j), now)) << i << " " << j;
    }
    ASSERT_TRUE(std::has_single_bit(seen.slots()));
    // At least half the slots stay empty; probing relies on this, as it stops only at a match or
    // an empty slot.
    ASSERT_GE(seen.slots(), 2 * seen.size());
  }
  // The first growth starts from no storage, so only a second one proves that held entries survive
  // a move. Here the ring goes through 64, 128, 256, 512 and 1000 entries, and the table ends at
  // 2048 slots.
  EXPECT_GT(growths, 1u);
  EXPECT_EQ(seen.size(), capacity);
  EXPECT_FALSE(seen.FirstSeen(hash(0), now));
  EXPECT_TRUE(seen.FirstSeen(hash(capacity), now));  // pushes out hash(0)
  EXPECT_TRUE(seen.FirstSeen(hash(0), now));
}

TEST(ReplayCache, HoldsTheDefaultCapacityInTheMemoryItClaims) {
  ReplayCache cache;
  EXPECT_EQ(cache.StorageBytes(), 0u);
  const base::MonoTime now = base::MonoNow();
  // Each request differs in its hop, and the ten beyond capacity must push out the oldest rather
  // than enlarge the storage.
  for (size_t i = 0; i < cache.limits().capacity + 10; i++) {
    cache.FirstSeen(Req(kSession, {"h:" + std::to_string(i)}, "d:1"), now);
  }
  EXPECT_EQ(cache.Size(), cache.limits().capacity);
  // 2 MiB, as the header says.
  EXPECT_LE(cache.StorageBytes(), size_t{2} << 20);
}

// The cache against a plain model of its contract, on hashes from a small
// range so that slots collide and runs wrap, with times that make some
// entries leave by age and others by capacity.
TEST(ReplayCacheStorage, AgreesWithAPlainModel) {
  struct Case {
    size_t capacity;
    uint64_t range;  // hashes are drawn from [0, range)
  };
  for (const Case& c : {Case{1, 4}, Case{3, 16}, Case{5, 40}, Case{8, 64}, Case{100, 600}}) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity);
    const seconds keep(20);
    RecentHashes seen(ReplayLimits{.capacity = c.capacity, .keep = keep});
    std::deque<std::pair<uint64_t, int>> order;
    std::set<uint64_t> held;
    std::mt19937_64 rng(12345 + c.capacity);
    const base::MonoTime start = base::MonoNow();
    int at = 0;
    for (int step = 0; step < 20000; step++) {
      // Time advances on about one step in four, by 0 to 5 seconds, or some 0.6 seconds a step on
      // average. The 20 second window thus spans about 32 steps: small capacities overflow well
      // within it, while at 100 entries leave mainly by age.
      at += static_cast<int>(rng() % 4 == 0 ? rng() % 6 : 0);
      const uint64_t hash = rng() % c.range;
      // Expiry comes before the lookup, with the same inclusive limit as the cache: an entry
      // exactly 20 seconds old is already forgotten.
      while (!order.empty() && at - order.front().second >= keep.count()) {
        held.erase(order.front().first);
        order.pop_front();
      }
      // Decided before making room, so that the oldest hash of a full cache is still refused when
      // it comes again.
      const bool want = !held.contains(hash);
      if (want) {
        if (order.size() == c.capacity) {
          held.erase(order.front().first);
          order.pop_front();
        }
        held.insert(hash);
        order.emplace_back(hash, at);
      }
      // Stops at the first disagreement, because from then on the model and the cache hold
      // different entries and later results would mean nothing.
      ASSERT_EQ(seen.FirstSeen(hash, start + seconds(at)), want) << "step " << step;
      ASSERT_EQ(seen.size(), order.size()) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace speedup_node
