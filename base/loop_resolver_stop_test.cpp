// The stop request cannot be taken back, so this test has a process of its
// own.
#include <gtest/gtest.h>

#include <chrono>

#include "base/loop_resolver.h"
#include "base/stop.h"
#include "base/testing/name_server.h"
#include "base/testing/resolver_loop.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// The name server never answers and both deadlines lie 30 seconds out, while the last run is given
// 10, so only the stop request can bring Pending to 0.
TEST(LoopResolverStop, TheStopRequestEndsPendingAndLaterLookups) {
  testutil::SilentUdpPeer silent;
  testutil::ResolverLoop loop({silent.Address()});
  ASSERT_FALSE(loop.err) << loop.err.Message();
  loop.Start("waiting", "waiting.probe.test", MonoNow() + 30s);
  // The condition is never true, so the loop turns for the whole 50 ms and the first lookup is
  // well under way when the stop comes.
  loop.RunUntil([] { return false; }, 50ms);
  ASSERT_TRUE(loop.calls.empty());

  RequestStop();
  // The other case: a lookup begun once the stop is already in force.
  loop.Start("later", "later.probe.test", MonoNow() + 30s);
  ASSERT_TRUE(loop.RunUntil([&] { return loop.resolver().Pending() == 0; }, 10s));
  for (const auto& [label, host] :
       {std::pair<std::string, std::string>{"waiting", "waiting"}, {"later", "later"}}) {
    const Error& err = loop.results[label].err;
    EXPECT_EQ(err.Message(), "lookup " + host + ".probe.test: operation interrupted");
    EXPECT_TRUE(err.Is(ErrInterrupted));
    EXPECT_EQ(loop.calls[label], 1);
  }
}

}  // namespace
}  // namespace base
