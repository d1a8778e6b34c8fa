#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/poller.h"
#include "base/tcp.h"
#include "base/testing/address.h"
#include "base/testing/log_capture.h"
#include "base/testing/tcp_pair.h"
#include "tool/speedup_node/testing/relay_loop.h"
#include "tool/speedup_node/testing/wait_until.h"

namespace speedup_node {
namespace {

using namespace std::chrono_literals;
using base::testutil::ConnectedPair;
using std::chrono::milliseconds;
using testutil::WaitUntil;

std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xff);
  return s;
}

std::string ReadExactly(base::Conn& conn, size_t n) {
  std::string got(n, '\0');
  const base::IoResult r =
      base::ReadFull(conn, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  EXPECT_FALSE(r.err) << r.err.Message();
  got.resize(r.n);
  return got;
}

bool WasReset(base::Conn& conn) {
  std::string got;
  const base::IoResult r = base::ReadAll(conn, got);
  return r.err.Message().find("connection reset by peer") != std::string::npos;
}

// A relayed pair and the two peers at its ends: client <-> [node] <-> upstream.
struct Ends {
  std::unique_ptr<base::TcpConn> client;    // the client's own end
  std::unique_ptr<base::TcpConn> upstream;  // the destination's own end
};

// One TCP connection on loopback: {dialed end, accepted end}.
std::pair<std::unique_ptr<base::TcpConn>, std::unique_ptr<base::TcpConn>> Connected(
    base::TcpListener& ln) {
  auto [dialed, derr] = base::DialTCP(ln.Addr().String());
  EXPECT_FALSE(derr) << derr.Message();
  auto [accepted, aerr] = ln.Accept(base::Now() + 5s);
  EXPECT_FALSE(aerr) << aerr.Message();
  return {std::move(dialed), std::move(accepted)};
}

RelayLoopOptions Options(milliseconds idle, milliseconds half_close_idle, size_t pipes = 64,
                         size_t copy_bytes = 32 * 1024) {
  RelayLoopOptions options;
  options.limits.idle = idle;
  options.limits.half_close_idle = half_close_idle;
  options.pipes = pipes;
  options.copy_bytes = copy_bytes;
  return options;
}

class RelayLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ln, err] = base::TcpListener::Listen("127.0.0.1:0");
    ASSERT_FALSE(err) << err.Message();
    listener_ = std::move(ln);
  }

  void StartLoop(const RelayLoopOptions& options) {
    auto [loop, err] = RelayLoop::Start(options);
    ASSERT_FALSE(err) << err.Message();
    loop_ = std::move(loop);
  }
  void StartLoop(milliseconds idle) { StartLoop(Options(idle, idle)); }

  // The relay's pair: the node's two connections, as a session hands them
  // over.
  std::unique_ptr<RelayPair> NewPair(const std::string& session, Ends& ends) {
    auto [client_end, client_side] = Connected(*listener_);
    auto [node_side, upstream_end] = Connected(*listener_);
    auto pair = std::make_unique<RelayPair>();
    pair->client = std::move(client_side);
    pair->upstream = std::move(node_side);
    pair->session = session;
    pair->from = client_end->LocalAddr();
    pair->dst = upstream_end->LocalAddr().String();
    pair->hops = 1;
    pair->start_ns = base::MonotonicNanos();
    EXPECT_FALSE(client_end->SetDeadline(base::Now() + 20s));
    EXPECT_FALSE(upstream_end->SetDeadline(base::Now() + 20s));
    ends = {std::move(client_end), std::move(upstream_end)};
    return pair;
  }

  Ends AddPair(const std::string& session, Admission::Ticket ticket = {}) {
    Ends ends;
    std::unique_ptr<RelayPair> pair = NewPair(session, ends);
    pair->ticket = std::move(ticket);
    loop_->Add(std::move(pair));
    return ends;
  }

  bool WaitEmpty() {
    RelayLoop* loop = loop_.get();
    return WaitUntil([loop] { return loop->Size() == 0; });
  }

  base::testutil::LogCapture log_{base::Now};
  std::unique_ptr<base::TcpListener> listener_;
  // Outlives the loop, whose relays hold its tickets.
  Admission admission_{AdmissionLimits{.total = 8, .per_source = 2, .per_session = 2}};
  std::unique_ptr<RelayLoop> loop_;
};

// Several megabytes each way, so that both directions fill socket buffers
// and pause; each end half-closes in turn. Through pipes, and copied in
// small reads when the loop has no pipes.
struct DataPathCase {
  const char* name;
  size_t pipes;
  size_t copy_bytes;
};

void PrintTo(const DataPathCase& row, std::ostream* os) {
  *os << row.name;
}

class RelayDataPathTest : public RelayLoopTest,
                          public ::testing::WithParamInterface<DataPathCase> {};

TEST_P(RelayDataPathTest, CarriesBothWaysThroughBackPressureAndHalfCloses) {
  StartLoop(Options(10s, 10s, GetParam().pipes, GetParam().copy_bytes));
  Ends ends = AddPair("big");
  const std::string up = Pattern(3 << 20, 1), down = Pattern(5 << 20, 2);
  std::string got_up;
  std::thread destination([&] {
    // Reads everything first: the client's end must reach it as a FIN.
    EXPECT_FALSE(base::ReadAll(*ends.upstream, got_up).err);
    EXPECT_FALSE(base::WriteString(*ends.upstream, down).err);
    EXPECT_FALSE(ends.upstream->CloseWrite());
  });
  ASSERT_FALSE(base::WriteString(*ends.client, up).err);
  ASSERT_FALSE(ends.client->CloseWrite());
  std::string got_down;
  const base::IoResult r = base::ReadAll(*ends.client, got_down);
  destination.join();
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(got_up == up) << got_up.size();
  EXPECT_TRUE(got_down == down) << got_down.size();
  ASSERT_TRUE(WaitEmpty());
  EXPECT_EQ(log_.Count({"[big]", "done, hops:1", "up:3145728, down:5242880"}), 1);
  if (GetParam().pipes > 0) {
    EXPECT_GT(loop_->Pipes(), 0u);  // the bulk went through pipes
  } else {
    EXPECT_EQ(loop_->Pipes(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayDataPathTest,
                         ::testing::Values(DataPathCase{"spliced", 64, 32 * 1024},
                                           DataPathCase{"copied", 0, 4096}),
                         [](const ::testing::TestParamInfo<DataPathCase>& row) {
                           return std::string(row.param.name);
                         });

// Two pipes for eight pairs sending at once to late readers: bytes wait in
// held pipes, so other flows copy, and a pipe goes from flow to flow. No
// pair may see another's bytes, and the loop never makes more pipes than
// it may.
TEST_F(RelayLoopTest, PairsShareFewPipesAndEachKeepsItsOwnBytes) {
  StartLoop(Options(10s, 10s, 2, 16 * 1024));
  constexpr int kPairs = 8;
  constexpr size_t kBytes = 4 << 20;  // more than the sockets' buffers take
  std::vector<Ends> all;
  for (int i = 0; i < kPairs; ++i) all.push_back(AddPair("share"));
  std::vector<std::thread> peers;
  std::vector<std::string> got_up(kPairs), got_down(kPairs);
  for (int i = 0; i < kPairs; ++i) {
    peers.emplace_back([&, i] {
      EXPECT_FALSE(base::WriteString(*all[i].client, Pattern(kBytes, i)).err);
      EXPECT_FALSE(all[i].client->CloseWrite());
    });
    peers.emplace_back([&, i] {
      EXPECT_FALSE(base::WriteString(*all[i].upstream, Pattern(kBytes, 100 + i)).err);
      EXPECT_FALSE(all[i].upstream->CloseWrite());
    });
  }
  std::this_thread::sleep_for(200ms);  // the relays fill the socket buffers and wait
  for (int i = 0; i < kPairs; ++i) {
    peers.emplace_back([&, i] { EXPECT_FALSE(base::ReadAll(*all[i].upstream, got_up[i]).err); });
    peers.emplace_back([&, i] { EXPECT_FALSE(base::ReadAll(*all[i].client, got_down[i]).err); });
  }
  for (std::thread& t : peers) t.join();
  for (int i = 0; i < kPairs; ++i) {
    EXPECT_TRUE(got_up[i] == Pattern(kBytes, i)) << i << ": " << got_up[i].size();
    EXPECT_TRUE(got_down[i] == Pattern(kBytes, 100 + i)) << i << ": " << got_down[i].size();
  }
  ASSERT_TRUE(WaitEmpty());
  EXPECT_EQ(log_.Count({"[share]", "done, hops:1", "up:4194304, down:4194304"}), kPairs);
  EXPECT_GT(loop_->Pipes(), 0u);
  EXPECT_LE(loop_->Pipes(), 2u);
}

TEST_F(RelayLoopTest, CutsWithAResetOnResetAndOnIdle) {
  StartLoop(300ms);
  Ends reset = AddPair("reset");
  Ends idle = AddPair("idle");
  ASSERT_FALSE(base::WriteString(*reset.client, "x").err);
  EXPECT_EQ(ReadExactly(*reset.upstream, 1), "x");
  ASSERT_FALSE(reset.upstream->CloseReset());
  const auto start = std::chrono::steady_clock::now();
  // Each peer hears a reset, not a clean end that would pass a cut-off
  // stream for a whole one.
  EXPECT_TRUE(WasReset(*reset.client));
  EXPECT_TRUE(WasReset(*idle.client));
  EXPECT_TRUE(WasReset(*idle.upstream));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(log_.Count({"[reset]", " cut, ", "up:1, down:0", "reset"}), 1);
  EXPECT_EQ(log_.Count({"[idle]", " cut, ", "idle for 300ms"}), 1);
}

TEST_F(RelayLoopTest, TrafficKeepsARelayFromIdling) {
  StartLoop(300ms);
  Ends ends = AddPair("busy");
  // A byte every 100 ms for a second: three idle limits' worth of time.
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(base::WriteString(*ends.client, "p").err);
    EXPECT_EQ(ReadExactly(*ends.upstream, 1), "p") << i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(log_.Count({"[busy]", " cut"}), 0);
}

// Once the client has ended its side, a destination that stays silent has
// the short limit; one that still answers, or a destination that ended
// first, keeps the relay as long as the normal one allows.
TEST_F(RelayLoopTest, TheHalfCloseLimitAppliesOnceTheClientHasEnded) {
  StartLoop(Options(20s, 300ms));
  Ends silent = AddPair("silent");
  Ends answering = AddPair("answering");
  Ends destination_first = AddPair("destination-first");
  const auto start = std::chrono::steady_clock::now();
  for (Ends* e : {&silent, &answering}) {
    ASSERT_FALSE(base::WriteString(*e->client, "request").err);
    ASSERT_FALSE(e->client->CloseWrite());
    EXPECT_EQ(ReadExactly(*e->upstream, 7), "request");
  }
  ASSERT_FALSE(destination_first.upstream->CloseWrite());

  std::string answer;
  // A byte every 100 ms for a second: three half-close limits' worth.
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(base::WriteString(*answering.upstream, "a").err);
    answer += ReadExactly(*answering.client, 1);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(answering.upstream->CloseWrite());
  std::string rest;
  EXPECT_FALSE(base::ReadAll(*answering.client, rest).err);
  EXPECT_EQ(answer, std::string(10, 'a'));

  // The destination had the client's end already; the client hears the cut.
  EXPECT_TRUE(WasReset(*silent.client));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(
      log_.Count({"[silent]", " cut, ", "up:7, down:0", "idle for 300ms after the client's end"}),
      1);
  // The end reaches the client just before the relay writes its line.
  EXPECT_TRUE(WaitUntil([&] {
    return log_.Count({"[answering]", "done, ", "up:7, down:10"}) == 1;
  }));

  // Still open after a second, with the client free to send.
  EXPECT_EQ(log_.Count({"[destination-first]"}), 0);
  ASSERT_FALSE(base::WriteString(*destination_first.client, "late").err);
  EXPECT_EQ(ReadExactly(*destination_first.upstream, 4), "late");
  ASSERT_FALSE(destination_first.client->CloseWrite());
  ASSERT_TRUE(WaitEmpty());
  EXPECT_EQ(log_.Count({"[destination-first]", "done, ", "up:4, down:0"}), 1);
}

// A client quiet for longer than the half-close limit, then ending its
// side: the destination still has the whole limit from that end to answer.
TEST_F(RelayLoopTest, TheHalfCloseLimitRunsFromTheClientsEndNotItsLastByte) {
  StartLoop(Options(20s, 300ms));
  Ends ends = AddPair("quiet");
  ASSERT_FALSE(base::WriteString(*ends.client, "request").err);
  EXPECT_EQ(ReadExactly(*ends.upstream, 7), "request");
  std::this_thread::sleep_for(600ms);
  ASSERT_FALSE(ends.client->CloseWrite());
  std::string got;
  EXPECT_FALSE(base::ReadAll(*ends.upstream, got).err);  // the end reaches the destination
  EXPECT_EQ(got, "");
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(base::WriteString(*ends.upstream, "answer").err);
  ASSERT_FALSE(ends.upstream->CloseWrite());
  std::string answer;
  EXPECT_FALSE(base::ReadAll(*ends.client, answer).err);
  EXPECT_EQ(answer, "answer");
  ASSERT_TRUE(WaitEmpty());
  EXPECT_EQ(log_.Count({"[quiet]", "done, ", "up:7, down:6"}), 1);
  EXPECT_EQ(log_.Count({"[quiet]", " cut"}), 0);
}

// Relays that have ended leave no timers behind for as long as the idle
// limit, however many there were; the timers of a relay still open keep
// working meanwhile.
TEST_F(RelayLoopTest, EndedRelaysLeaveNoTimersBehind) {
  StartLoop(Options(60s, 3s));
  Ends kept = AddPair("kept");
  ASSERT_FALSE(kept.client->CloseWrite());  // its half-close limit runs from here
  std::string got;
  EXPECT_FALSE(base::ReadAll(*kept.upstream, got).err);
  constexpr int kRounds = 10, kPerRound = 40;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Ends> ends;
    for (int i = 0; i < kPerRound; ++i) ends.push_back(AddPair("short"));
    for (Ends& e : ends) {
      ASSERT_FALSE(e.client->CloseWrite());
      ASSERT_FALSE(e.upstream->CloseWrite());
    }
    ASSERT_TRUE(WaitUntil([&] { return loop_->Size() == 1; })) << round;
  }
  EXPECT_EQ(log_.Count({"[short]", "done, "}), kRounds * kPerRound);
  // Two entries each would be 800: left are the kept relay's and fewer
  // than a sweep lets gather.
  EXPECT_LT(loop_->Timers(), 150u);
  EXPECT_TRUE(WasReset(*kept.client));
  EXPECT_EQ(log_.Count({"[kept]", " cut, ", "idle for 3000ms after the client's end"}), 1);
}

// The place under the client's address is given back once the client's end
// has been passed on, while the relay still counts in the node's total; an
// end from the destination gives nothing back.
TEST_F(RelayLoopTest, TheClientsEndGivesBackItsPlaceUnderItsAddress) {
  Admission& admission = admission_;
  const Ip client = IpOf(base::testutil::IpAddr("192.0.2.1", 0));
  StartLoop(10s);
  auto [t1, v1] = admission.Admit(client);
  auto [t2, v2] = admission.Admit(client);
  ASSERT_EQ(v1, Admission::Verdict::kAdmitted);
  ASSERT_EQ(v2, Admission::Verdict::kAdmitted);
  Ends client_ends = AddPair("client-ends", std::move(t1));
  Ends destination_ends = AddPair("destination-ends", std::move(t2));

  ASSERT_FALSE(destination_ends.upstream->CloseWrite());
  std::string got;
  EXPECT_FALSE(base::ReadAll(*destination_ends.client, got).err);  // passed on
  EXPECT_EQ(admission.ActiveFrom(client), 2);

  ASSERT_FALSE(client_ends.client->CloseWrite());
  EXPECT_FALSE(base::ReadAll(*client_ends.upstream, got).err);
  ASSERT_TRUE(WaitUntil([&] { return admission.ActiveFrom(client) == 1; }));
  EXPECT_EQ(admission.Active(), 2);
  auto [t3, v3] = admission.Admit(client);
  EXPECT_EQ(v3, Admission::Verdict::kAdmitted);

  // The answer still flows after the client's end.
  ASSERT_FALSE(base::WriteString(*client_ends.upstream, "answer").err);
  ASSERT_FALSE(client_ends.upstream->CloseWrite());
  EXPECT_FALSE(base::ReadAll(*client_ends.client, got).err);
  EXPECT_EQ(got, "answer");
  ASSERT_TRUE(WaitUntil([&] { return admission.Active() == 2; }));  // t3 and one relay
  EXPECT_EQ(admission.ActiveFrom(client), 2);
}

TEST_F(RelayLoopTest, ManyPairsOnOneLoop) {
  StartLoop(10s);
  std::vector<Ends> all;
  for (int i = 0; i < 200; ++i) all.push_back(AddPair("many"));
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_FALSE(base::WriteString(*all[i].client, "ping " + std::to_string(i)).err);
  }
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string want = "ping " + std::to_string(i);
    EXPECT_EQ(ReadExactly(*all[i].upstream, want.size()), want);
  }
  EXPECT_EQ(loop_->Size(), 200u);
}

TEST_F(RelayLoopTest, StopCutsEveryPairAndLaterOnesAtOnce) {
  StartLoop(10s);
  std::vector<Ends> all;
  for (int i = 0; i < 3; ++i) all.push_back(AddPair("stop"));
  RelayLoop* loop = loop_.get();
  ASSERT_TRUE(WaitUntil([loop] { return loop->Size() == 3; }));
  loop_->Stop();
  EXPECT_EQ(loop_->Size(), 0u);
  for (Ends& e : all) EXPECT_TRUE(WasReset(*e.client));
  EXPECT_EQ(log_.Count({"relays cut by the stop: 3"}), 1);
  Ends late = AddPair("late");
  EXPECT_TRUE(WasReset(*late.client));
  loop_->Stop();  // a second stop changes nothing
}

// Drives a relay by hand, without a loop, until `done` or 10 s: its
// upload is read and written again and again.
void DriveUntil(Relay& relay, const std::atomic<bool>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < give_up) {
    relay.OnReady(Relay::kUpstream, base::Poller::kWrite);
    relay.OnReady(Relay::kClient, base::Poller::kRead);
    std::this_thread::sleep_for(1ms);
  }
}

// Sends `bytes` from `from` to `to` through `relay` driven by hand, and
// returns what arrived.
std::string ThroughByHand(Relay& relay, base::Conn& from, base::Conn& to,
                          const std::string& bytes) {
  std::string got;
  std::atomic<bool> done{false};
  std::thread writer([&] { EXPECT_FALSE(base::WriteString(from, bytes).err); });
  std::thread reader([&] {
    got = ReadExactly(to, bytes.size());
    done = true;
  });
  DriveUntil(relay, done);
  writer.join();
  reader.join();
  return got;
}

// Relays driven by hand, without a loop: a small message is copied, bulk
// takes a pipe only while its bytes wait, and another relay's bulk is
// copied while the only pipe is held.
TEST_F(RelayLoopTest, ARelayHoldsAPipeOnlyWhileItsBytesWait) {
  const RelayLimits limits;
  RelayBuffers buffers(4096, 1, 0);
  Ends a, b;
  Relay first(NewPair("first", a), limits, buffers);
  Relay second(NewPair("second", b), limits, buffers);

  ASSERT_FALSE(base::WriteString(*a.client, "hello").err);
  first.OnReady(Relay::kClient, base::Poller::kRead);
  EXPECT_EQ(ReadExactly(*a.upstream, 5), "hello");
  EXPECT_EQ(buffers.pipes.Made(), 0u);
  EXPECT_EQ(first.Interest(Relay::kUpstream), base::Poller::kRead);

  // The destination does not read: bytes pile up until the relay holds
  // some back in its pipe and waits to write.
  const std::string bulk = Pattern(8 << 20, 3);
  std::promise<void> held;
  std::string got;
  std::atomic<bool> read_all{false};
  std::thread writer([&] {
    EXPECT_FALSE(base::WriteString(*a.client, bulk).err);
    EXPECT_FALSE(a.client->CloseWrite());
  });
  std::thread reader([&, seen = held.get_future()]() mutable {
    seen.wait();
    EXPECT_FALSE(base::ReadAll(*a.upstream, got).err);
    read_all = true;
  });
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!(first.Interest(Relay::kUpstream) & base::Poller::kWrite) &&
         std::chrono::steady_clock::now() < give_up) {
    first.OnReady(Relay::kClient, base::Poller::kRead);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(first.Interest(Relay::kClient), 0u);  // reading paused
  EXPECT_EQ(buffers.pipes.InUse(), 1u);

  const std::string other = Pattern(1 << 20, 4);
  EXPECT_TRUE(ThroughByHand(second, *b.client, *b.upstream, other) == other);
  EXPECT_EQ(buffers.pipes.Made(), 1u);

  held.set_value();
  DriveUntil(first, read_all);
  writer.join();
  reader.join();
  EXPECT_TRUE(got == bulk) << got.size();
  EXPECT_EQ(buffers.pipes.InUse(), 0u);
  EXPECT_EQ(buffers.pipes.Made(), 1u);
}

}  // namespace
}  // namespace speedup_node
