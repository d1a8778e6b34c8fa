// Lookups driven by a test's own event loop, against name servers the test
// runs on loopback: each must end as the blocking resolver would end it.
#include "base/loop_resolver.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/resolver.h"
#include "base/testing/loopback.h"
#include "base/testing/name_server.h"
#include "base/testing/resolver_loop.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testutil::CountOpenFds;
using testutil::ResolverLoop;
using testutil::SilentUdpPeer;
using testutil::TestNameServer;
using Reply = TestNameServer::Reply;

std::vector<std::string> Texts(const std::vector<SockAddr>& addrs) {
  std::vector<std::string> out;
  for (const SockAddr& a : addrs) out.push_back(a.ToNetAddr().String());
  return out;
}

// Where no name server listens: each query is refused at the network.
std::string ClosedNameServer() {
  // The temporary peer is gone once the return value is built, so the address names a port that
  // was in use a moment ago and has just been given up.
  return SilentUdpPeer().Address();
}

TEST(LoopResolverTest, LookupsInFlightTogetherEachEndAsResolveEndsThem) {
  TestNameServer dns({
      {"one.probe.test", {Reply::kAnswer, {"127.0.0.1"}}},
      {"two.probe.test", {Reply::kAnswer, {"127.0.0.2", "127.0.0.3"}}},
      {"failing.probe.test", {Reply::kServerFailure, {}}},
      {"refusing.probe.test", {Reply::kRefused, {}}},
      {"next.probe.test", {Reply::kAnswer, {"127.0.0.9"}}},
  });
  // The last name holds a NUL: the 14 characters of "one.probe.test", the NUL and an "x" make 16.
  // Without the explicit length the string would end at the NUL and merely repeat the first host.
  // "nosuch.probe.test" is left out of the server's table on purpose, and the two literals need no
  // query.
  const std::vector<std::string> hosts = {
      "one.probe.test",
      "two.probe.test",
      "failing.probe.test",
      "refusing.probe.test",
      "nosuch.probe.test",
      "127.0.0.7",
      "::1",
      std::string("one.probe.test\0x", 16),
  };
  ResolverLoop loop({dns.Address()});
  ASSERT_FALSE(loop.err) << loop.err.Message();
  // A Done may start the next lookup.
  loop.after["one.probe.test"] = [&] {
    loop.Start("next.probe.test", "next.probe.test", MonoNow() + 10s);
  };
  // Each host serves as its own label, so the checks below can find calls and results by host
  // name.
  for (const std::string& host : hosts) loop.Start(host, host, MonoNow() + 10s);
  // This holds for the two IP literals as well, though their results need no server: a caller may
  // rely on Start returning before its Done runs. All eight lookups therefore still count as
  // pending.
  EXPECT_TRUE(loop.calls.empty()) << "a Done was called from inside Start";
  EXPECT_EQ(loop.resolver().Pending(), hosts.size());

  // The lookup started from the Done counts too, so 0 is reached only after "next.probe.test" has
  // ended as well.
  ASSERT_TRUE(loop.RunUntil([&] { return loop.resolver().Pending() == 0; }));
  EXPECT_EQ(loop.foreign_events, 0);
  // A zero time means no deadline, as Poller::Wait takes it: with nothing pending, the loop has no
  // timer left to wake for.
  EXPECT_EQ(loop.resolver().NextDeadline(), MonoTime{});

  // The blocking resolver asks the same server for the same names, so its results serve as the
  // expected values, error texts included.
  const ResolveFunc blocking = ResolverUsing({dns.Address()});
  std::vector<std::string> all = hosts;
  all.push_back("next.probe.test");
  for (const std::string& host : all) {
    SCOPED_TRACE(host);
    EXPECT_EQ(loop.calls[host], 1);
    const auto& got = loop.results[host];
    const auto want = blocking(host, MonoNow() + 10s);
    EXPECT_EQ(got.err.Message(), want.err.Message());
    EXPECT_EQ(Texts(got.value), Texts(want.value));
  }
  // The texts themselves, for a few: the comparison alone would pass if
  // both resolvers went wrong together.
  EXPECT_EQ(Texts(loop.results["two.probe.test"].value),
            (std::vector<std::string>{"127.0.0.2:0", "127.0.0.3:0"}));
  EXPECT_EQ(Texts(loop.results["::1"].value), std::vector<std::string>{"[::1]:0"});
  EXPECT_EQ(loop.results["nosuch.probe.test"].err.Message(),
            "lookup nosuch.probe.test: no such host");
  EXPECT_EQ(loop.results["refusing.probe.test"].err.Message(),
            "lookup refusing.probe.test: server misbehaving");
  EXPECT_EQ(Texts(loop.results["next.probe.test"].value), std::vector<std::string>{"127.0.0.9:0"});
}

TEST(LoopResolverTest, EachLookupEndsAtItsOwnDeadline) {
  SilentUdpPeer silent;
  ResolverLoop loop({silent.Address()});
  ASSERT_FALSE(loop.err) << loop.err.Message();
  // Counted once the loop exists, so its own descriptors are part of the baseline and only sockets
  // opened for queries can make a difference at the end.
  const int fds_idle = CountOpenFds();
  const MonoTime t0 = MonoNow();
  // The lookup with the longer deadline starts first, so ending in order of start would give
  // "late", "early" and fail the check of the order below.
  loop.Start("late", "late.probe.test", t0 + 900ms);
  loop.Start("early", "early.probe.test", t0 + 150ms);
  size_t pending_when_early_ended = 0;
  loop.after["early"] = [&] { pending_when_early_ended = loop.resolver().Pending(); };

  ASSERT_TRUE(loop.RunUntil([&] { return loop.resolver().Pending() == 0; }));
  EXPECT_EQ(loop.order, (std::vector<std::string>{"early", "late"}));
  // The lookup that is ending has already left the count when its Done runs: of the two, only
  // "late" remains.
  EXPECT_EQ(pending_when_early_ended, 1u);
  EXPECT_GE(MonoNow(), t0 + 900ms);
  for (const auto& [label, host] :
       {std::pair<std::string, std::string>{"early", "early"}, {"late", "late"}}) {
    const Error& err = loop.results[label].err;
    EXPECT_EQ(err.Message(), "lookup " + host + ".probe.test: i/o timeout");
    EXPECT_TRUE(err.Is(ErrDeadlineExceeded));
  }
  // The queries c-ares would go on retrying are gone with their lookups,
  // and their sockets with them.
  EXPECT_EQ(loop.resolver().NextDeadline(), MonoTime{});
  EXPECT_EQ(CountOpenFds(), fds_idle);
}

TEST(LoopResolverTest, ARefusalAtTheNetworkReadsConnectionRefused) {
  const std::string closed = ClosedNameServer();
  ResolverLoop loop({closed});
  ASSERT_FALSE(loop.err) << loop.err.Message();
  loop.Start("a", "a.probe.test", MonoNow() + 10s);
  // Two lookups share the refusing server, and each must get an error that carries its own host
  // name.
  loop.Start("b", "b.probe.test", MonoNow() + 10s);
  ASSERT_TRUE(loop.RunUntil([&] { return loop.resolver().Pending() == 0; }));
  EXPECT_EQ(loop.results["a"].err.Message(), "lookup a.probe.test: connection refused");
  EXPECT_EQ(loop.results["b"].err.Message(), "lookup b.probe.test: connection refused");
  // The refusal has to end the lookup by itself; waiting out the 10 seconds would report a timeout
  // instead.
  EXPECT_FALSE(loop.results["a"].err.Is(ErrDeadlineExceeded));
}

TEST(LoopResolverTest, NoDescriptorForASocketIsThisHostsFaultNotTheServers) {
  TestNameServer dns({{"a.probe.test", {Reply::kAnswer, {"127.0.0.1"}}}});
  ResolverLoop loop({dns.Address()});
  ASSERT_FALSE(loop.err) << loop.err.Message();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without privileges. Descriptors already open keep working, because the limit applies to
  // new ones only.
  rlimit none = saved;
  none.rlim_cur = 3;  // only the standard descriptors' numbers: no room for a socket
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  loop.Start("starved", "a.probe.test", MonoNow() + 10s);
  const bool ended = loop.RunUntil([&] { return loop.resolver().Pending() == 0; });
  // Restored before the outcome is asserted: a failed ASSERT returns from the test at once and
  // would leave the limit at 3 for the tests that follow in this process.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(ended);
  EXPECT_EQ(loop.results["starved"].err.Message(),
            "lookup a.probe.test: socket: too many open files");

  // With descriptors to spare again, the same channel answers.
  loop.Start("fed", "a.probe.test", MonoNow() + 10s);
  ASSERT_TRUE(loop.RunUntil([&] { return loop.resolver().Pending() == 0; }));
  ASSERT_FALSE(loop.results["fed"].err) << loop.results["fed"].err.Message();
  EXPECT_EQ(Texts(loop.results["fed"].value), (std::vector<std::string>{"127.0.0.1:0"}));
}

TEST(LoopResolverTest, CancelledLookupsNeverReport) {
  TestNameServer dns({{"kept.probe.test", {Reply::kAnswer, {"127.0.0.1"}}},
                      {"dropped.probe.test", {Reply::kAnswer, {"127.0.0.2"}}}});
  SilentUdpPeer silent;
  ResolverLoop loop({dns.Address()});
  ASSERT_FALSE(loop.err) << loop.err.Message();

  // Before an answer, before an IP literal's result is given, and after
  // the result was given (a no-op, as is an id never handed out).
  const auto dropped = loop.Start("dropped", "dropped.probe.test", MonoNow() + 10s);
  const auto literal = loop.Start("literal", "127.0.0.1", MonoNow() + 10s);
  const auto kept = loop.Start("kept", "kept.probe.test", MonoNow() + 10s);
  loop.resolver().Cancel(dropped);
  loop.resolver().Cancel(literal);
  // Cancelling takes effect on the count at once, without a turn of the loop: three started, two
  // cancelled, one left.
  EXPECT_EQ(loop.resolver().Pending(), 1u);
  ASSERT_TRUE(loop.RunUntil([&] { return loop.resolver().Pending() == 0; }));
  loop.resolver().Cancel(kept);
  loop.resolver().Cancel(kept);
  loop.resolver().Cancel(987654);
  // Rounds enough for a late answer to the dropped query to arrive.
  loop.RunUntil([] { return false; }, 200ms);
  // Comparing the whole map also shows that "dropped" and "literal" have no entry at all, which
  // looking them up with operator[] would hide by creating one.
  EXPECT_EQ(loop.calls, (std::map<std::string, int>{{"kept", 1}}));
  EXPECT_EQ(Texts(loop.results["kept"].value), std::vector<std::string>{"127.0.0.1:0"});
  EXPECT_EQ(loop.resolver().Pending(), 0u);

  // A Done may cancel another lookup that is due in the same round.
  ResolverLoop other({silent.Address()});
  ASSERT_FALSE(other.err) << other.err.Message();
  // The hook captures this by reference and reads it only when the first Done runs, by which time
  // the second Start has stored the id here.
  LoopResolver::LookupId second = 0;
  other.after["first"] = [&] { other.resolver().Cancel(second); };
  other.Start("first", "first.probe.test", MonoNow() + 100ms);
  second = other.Start("second", "second.probe.test", MonoNow() + 100ms);
  ASSERT_TRUE(other.RunUntil([&] { return other.resolver().Pending() == 0; }));
  // The first deadline is computed earlier, so it is never the later of the two. Its Done must
  // keep the second lookup from reporting even if that one has expired as well.
  EXPECT_EQ(other.calls, (std::map<std::string, int>{{"first", 1}}));
  EXPECT_EQ(other.resolver().NextDeadline(), MonoTime{});
}

TEST(LoopResolverTest, DestroyingTheResolverDropsWhatIsPending) {
  SilentUdpPeer silent;
  const int fds_before = CountOpenFds();
  {
    ResolverLoop loop({silent.Address()});
    ASSERT_FALSE(loop.err) << loop.err.Message();
    loop.Start("a", "a.probe.test", MonoNow() + 10s);
    // A zero deadline must not be taken for one already passed: this lookup is still among the
    // three pending after the 50 ms run.
    loop.Start("b", "b.probe.test", MonoTime{});
    // Sent, so that c-ares holds open sockets when it goes.
    loop.RunUntil([] { return false; }, 50ms);
    // Started after the run, so no turn of the loop has had a chance to give its result, and it is
    // still pending when the resolver goes.
    loop.Start("literal", "127.0.0.1", MonoNow() + 10s);
    EXPECT_EQ(loop.resolver().Pending(), 3u);
    loop.DestroyResolver();
    EXPECT_TRUE(loop.calls.empty());
    // The poller stays usable, and none of the closed sockets is reported.
    std::array<Poller::Event, 4> events;
    const Poller::WaitResult waited = loop.poller().Wait(MonoNow() + 20ms, events);
    EXPECT_EQ(waited.count, 0u);
    EXPECT_FALSE(waited.err);
  }
  // The silent peer is open at both counts and cancels out, so the numbers match only if the loop,
  // its poller and the query sockets left nothing behind.
  EXPECT_EQ(CountOpenFds(), fds_before);
}

TEST(LoopResolverTest, NamesAnsweredWithoutAServer) {
  // The system's configuration: "localhost" comes from the hosts file.
  ResolverLoop loop({});
  ASSERT_FALSE(loop.err) << loop.err.Message();
  loop.Start("localhost", "localhost", MonoNow() + 10s);
  // Both literals are from ranges reserved for documentation. They must come back as written,
  // since turning them into addresses needs no host to exist there.
  loop.Start("v4", "192.0.2.1", MonoNow() + 10s);
  loop.Start("v6", "2001:db8::1", MonoNow() + 10s);
  EXPECT_TRUE(loop.calls.empty());
  ASSERT_TRUE(loop.RunUntil([&] { return loop.resolver().Pending() == 0; }));
  EXPECT_EQ(Texts(loop.results["v4"].value), std::vector<std::string>{"192.0.2.1:0"});
  EXPECT_EQ(Texts(loop.results["v6"].value), std::vector<std::string>{"[2001:db8::1]:0"});
  const auto want = Resolve("localhost", MonoNow() + 10s);
  EXPECT_EQ(loop.results["localhost"].err.Message(), want.err.Message());
  EXPECT_EQ(Texts(loop.results["localhost"].value), Texts(want.value));
  // Two failed lookups with equal errors and empty lists would satisfy the comparisons above; this
  // rules that out.
  EXPECT_FALSE(loop.results["localhost"].value.empty());
}

TEST(LoopResolverTest, ABadNameServerListIsRefusedAtTheStart) {
  auto [poller, perr] = Poller::New();
  ASSERT_FALSE(perr) << perr.Message();
  // The list is checked when the resolver is made, so a bad entry shows up here and not as a
  // failure of some later lookup.
  auto [resolver, err] = LoopResolver::New(*poller, {"not an address"});
  EXPECT_EQ(resolver, nullptr);
  // With a start position of 0, rfind can match only at the beginning, so this tests the prefix
  // and leaves the detail after it open.
  EXPECT_EQ(err.Message().rfind("resolver: bad name server list: ", 0), 0u) << err.Message();
}

}  // namespace
}  // namespace base
