#include "tool/speedup_node/relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/tcp.h"
#include "base/testing/log_capture.h"
#include "base/testing/tcp_pair.h"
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

// A relayed pair and the two peers at its ends: client <-> [loop] <-> upstream.
struct Ends {
  std::unique_ptr<base::TcpConn> client;    // the client's own end
  std::unique_ptr<base::TcpConn> upstream;  // the destination's own end
};

class RelayLoopTest : public ::testing::Test {
 protected:
  void StartLoop(milliseconds idle, size_t chunk = 32 * 1024) {
    auto [loop, err] = RelayLoop::Start(idle, chunk);
    ASSERT_FALSE(err) << err.Message();
    loop_ = std::move(loop);
  }

  Ends AddPair(const std::string& session) {
    auto [client_end, client_side] = ConnectedPair();
    auto [node_side, upstream_end] = ConnectedPair();
    auto pair = std::make_unique<RelayPair>();
    pair->client = std::move(client_side);
    pair->upstream = std::move(node_side);
    pair->session = session;
    pair->from = client_end->LocalAddr();
    pair->dst = upstream_end->LocalAddr().String();
    pair->hops = 1;
    pair->start_ns = base::MonotonicNanos();
    loop_->Add(std::move(pair));
    EXPECT_FALSE(client_end->SetDeadline(base::Now() + 20s));
    EXPECT_FALSE(upstream_end->SetDeadline(base::Now() + 20s));
    return {std::move(client_end), std::move(upstream_end)};
  }

  base::testutil::LogCapture log_{base::Now};
  std::unique_ptr<RelayLoop> loop_;
};

// Several megabytes each way through small reads, so that both directions
// fill socket buffers and pause; each end half-closes in turn.
TEST_F(RelayLoopTest, CarriesBothWaysThroughBackPressureAndHalfCloses) {
  StartLoop(10s, 4096);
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
  RelayLoop* loop = loop_.get();
  ASSERT_TRUE(WaitUntil([loop] { return loop->Size() == 0; }));
  EXPECT_EQ(log_.Count({"[big]", "done, hops:1", "up:3145728, down:5242880"}), 1);
}

TEST_F(RelayLoopTest, CutsWithAResetOnResetAndOnIdle) {
  StartLoop(300ms);
  Ends reset = AddPair("reset");
  Ends idle = AddPair("idle");
  ASSERT_FALSE(base::WriteString(*reset.client, "x").err);
  uint8_t b[1];
  ASSERT_FALSE(base::ReadFull(*reset.upstream, b).err);
  ASSERT_FALSE(reset.upstream->CloseReset());
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  // Each peer hears a reset, not a clean end that would pass a cut-off
  // stream for a whole one.
  const base::IoResult r = base::ReadAll(*reset.client, got);
  EXPECT_NE(r.err.Message().find("connection reset by peer"), std::string::npos) << r.err.Message();
  const base::IoResult i1 = base::ReadAll(*idle.client, got);
  const base::IoResult i2 = base::ReadAll(*idle.upstream, got);
  EXPECT_NE(i1.err.Message().find("connection reset by peer"), std::string::npos)
      << i1.err.Message();
  EXPECT_NE(i2.err.Message().find("connection reset by peer"), std::string::npos)
      << i2.err.Message();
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
    uint8_t b[1];
    ASSERT_FALSE(base::ReadFull(*ends.upstream, b).err) << i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(log_.Count({"[busy]", " cut"}), 0);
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
    std::string got(want.size(), '\0');
    ASSERT_FALSE(
        base::ReadFull(*all[i].upstream,
                       std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()))
            .err);
    EXPECT_EQ(got, want);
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
  for (Ends& e : all) {
    std::string got;
    EXPECT_NE(base::ReadAll(*e.client, got).err.Message().find("reset"), std::string::npos);
  }
  EXPECT_EQ(log_.Count({"relays cut by the stop: 3"}), 1);
  Ends late = AddPair("late");
  std::string got;
  EXPECT_NE(base::ReadAll(*late.client, got).err.Message().find("reset"), std::string::npos);
  loop_->Stop();  // a second stop changes nothing
}

}  // namespace
}  // namespace speedup_node
