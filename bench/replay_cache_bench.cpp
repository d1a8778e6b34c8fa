// CPU cost of the node's replay cache when it is full, as it stays under a
// flood of keyed requests: every new request pushes out the oldest.
//
// The reference, measured in the same run, is the least a cache of 64-bit
// hashes in a node-based set could do per request at the same size: erase
// one hash and insert another, with no hashing of the request and no lock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <new>
#include <unordered_set>

#include "bench/ratio_reporter.h"
#include "tool/speedup_node/replay_cache.h"
#include "tool/speedup_node/request.h"

// Allocations counted, to show whether FirstSeen allocates when full. Out
// of line, or the compiler sees malloc and free paired with new and delete
// where they are inlined, and warns.
namespace {
size_t allocations = 0;
}  // namespace

[[gnu::noinline]] void* operator new(size_t size) {
  allocations++;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

using speedup_node::NodeRequest;
using speedup_node::ReplayCache;
using speedup_node::ReplayLimits;

constexpr size_t kCapacity = ReplayLimits{}.capacity;

// One request whose session id is rewritten in place with a count, as the
// node's request is hot in the cache when it is checked: the figures are
// the cache's work, not misses on a large set of requests.
class Requests {
 public:
  Requests()
      : request_{"0a1b2c3d-4e5f-4a6b-8c7d-000000000000",
                 {"127.0.0.1:10300", "192.0.2.1:80"},
                 "192.0.2.1:80"} {}

  const NodeRequest& Number(uint64_t n) {
    char* end = request_.session.data() + request_.session.size();
    for (int i = 1; i <= 12; i++, n >>= 4) end[-i] = "0123456789abcdef"[n & 15];
    return request_;
  }

 private:
  NodeRequest request_;
};

// Requests come 100 us apart, so none grows old enough to be forgotten by
// time within the run and the capacity alone bounds the cache.
constexpr std::chrono::microseconds kGap{100};

void BM_FirstSeenFull(benchmark::State& state) {
  Requests requests;
  ReplayCache cache;
  base::MonoTime now = base::MonoNow();
  uint64_t next = 0;
  for (; next < kCapacity; next++) cache.FirstSeen(requests.Number(next), now += kGap);
  int64_t refused = 0;
  const size_t allocated = allocations;
  for (auto _ : state) refused += !cache.FirstSeen(requests.Number(next++), now += kGap);
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations - allocated),
                                                benchmark::Counter::kAvgIterations);
  // A refusal here would be two distinct requests with one hash, or a cache
  // that forgot nothing: either way the figure would be wrong.
  if (refused != 0) state.SkipWithError("a new request was refused");
  if (cache.Size() != kCapacity) state.SkipWithError("the cache is not full");
}
BENCHMARK(BM_FirstSeenFull);

void BM_FirstSeenReplay(benchmark::State& state) {
  Requests requests;
  ReplayCache cache;
  base::MonoTime now = base::MonoNow();
  for (uint64_t i = 0; i < kCapacity; i++) cache.FirstSeen(requests.Number(i), now += kGap);
  uint64_t next = 0;
  int64_t accepted = 0;
  for (auto _ : state) accepted += cache.FirstSeen(requests.Number(next++ % kCapacity), now);
  if (accepted != 0) state.SkipWithError("a replay was accepted");
}
BENCHMARK(BM_FirstSeenReplay);

void BM_NodeSetChurn(benchmark::State& state) {
  std::unordered_set<uint64_t> set;
  std::deque<uint64_t> order;
  uint64_t next = 0;
  auto key = [](uint64_t n) { return n * 0x9e3779b97f4a7c15ull; };
  for (; next < kCapacity; next++) {
    set.insert(key(next));
    order.push_back(key(next));
  }
  for (auto _ : state) {
    set.erase(order.front());
    order.pop_front();
    set.insert(key(next));
    order.push_back(key(next));
    next++;
  }
  benchmark::DoNotOptimize(set.size());
}
BENCHMARK(BM_NodeSetChurn);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(
      argc, argv,
      {{"BM_FirstSeenFull", "BM_NodeSetChurn"}, {"BM_FirstSeenReplay", "BM_NodeSetChurn"}});
}
