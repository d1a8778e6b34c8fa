// CPU cost of the node's replay cache when it is full, as it stays under a
// flood of keyed requests: every new request pushes out the oldest.
//
// The reference, measured in the same run, is the least a cache of 64-bit
// hashes in a node-based set could do per request at the same size: erase
// one hash and insert another, with no hashing of the request and no lock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/ratio_reporter.h"
#include "tool/speedup_node/replay_cache.h"
#include "tool/speedup_node/request.h"

namespace {

using speedup_node::NodeRequest;
using speedup_node::ReplayCache;
using speedup_node::ReplayLimits;

constexpr size_t kCapacity = ReplayLimits{}.capacity;
// Twice the capacity, so that a request has been pushed out by the time the
// loop comes back to it and every FirstSeen records a new one.
constexpr size_t kRequests = 2 * kCapacity;

std::string SessionText(uint64_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08llx-4e5f-4a6b-8c7d-%012llx",
                static_cast<unsigned long long>(n & 0xffffffffu),
                static_cast<unsigned long long>(n * 0x9e3779b97f4a7c15ull & 0xffffffffffffull));
  return text;
}

const std::vector<NodeRequest>& Requests() {
  static const std::vector<NodeRequest> requests = [] {
    std::vector<NodeRequest> out;
    out.reserve(kRequests);
    for (size_t i = 0; i < kRequests; i++) {
      out.push_back(
          NodeRequest{SessionText(i), {"127.0.0.1:10300", "192.0.2.1:80"}, "192.0.2.1:80"});
    }
    return out;
  }();
  return requests;
}

// Requests come 100 us apart, so none grows old enough to be forgotten by
// time within the run and the capacity alone bounds the cache.
constexpr std::chrono::microseconds kGap{100};

void BM_FirstSeenFull(benchmark::State& state) {
  const std::vector<NodeRequest>& requests = Requests();
  ReplayCache cache;
  base::MonoTime now = base::MonoNow();
  size_t next = 0;
  for (; next < kCapacity; next++) cache.FirstSeen(requests[next], now += kGap);
  int64_t refused = 0;
  for (auto _ : state) {
    refused += !cache.FirstSeen(requests[next], now += kGap);
    if (++next == requests.size()) next = 0;
  }
  // A refusal here would be two of the distinct requests with one hash, or
  // a cache that forgot nothing: either way the figure would be wrong.
  if (refused != 0) state.SkipWithError("a new request was refused");
  if (cache.Size() != kCapacity) state.SkipWithError("the cache is not full");
}
BENCHMARK(BM_FirstSeenFull);

void BM_FirstSeenReplay(benchmark::State& state) {
  const std::vector<NodeRequest>& requests = Requests();
  ReplayCache cache;
  base::MonoTime now = base::MonoNow();
  for (size_t i = 0; i < kCapacity; i++) cache.FirstSeen(requests[i], now += kGap);
  size_t next = 0;
  int64_t accepted = 0;
  for (auto _ : state) {
    accepted += cache.FirstSeen(requests[next], now);
    if (++next == kCapacity) next = 0;
  }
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_FirstSeenFull", "BM_NodeSetChurn");
  reporter.PrintRatio("BM_FirstSeenReplay", "BM_NodeSetChurn");
  benchmark::Shutdown();
  return 0;
}
