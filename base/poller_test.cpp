#include "base/poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/tcp.h"
#include "base/testing/script_conn.h"
#include "base/testing/tcp_pair.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// The events of one wait of `poller` that ends within `limit`.
std::vector<Poller::Event> WaitOn(Poller& poller, std::chrono::milliseconds limit) {
  std::vector<Poller::Event> events(8);
  const Poller::WaitResult r = poller.Wait(MonoNow() + limit, events);
  EXPECT_FALSE(r.err) << r.err.Message();
  events.resize(r.count);
  return events;
}

// A connected pair on loopback: `near` is watched, `far` plays the peer.
class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [poller, perr] = Poller::New();
    ASSERT_FALSE(perr) << perr.Message();
    poller_ = std::move(poller);
    testutil::TcpPair pair = testutil::ConnectedPair();
    ASSERT_TRUE(pair.client && pair.server);
    far_ = std::move(pair.client);
    near_ = std::move(pair.server);
    ASSERT_FALSE(far_->SetDeadline(Now() + 10s));
  }

  std::vector<Poller::Event> WaitFor(std::chrono::milliseconds limit) {
    return WaitOn(*poller_, limit);
  }

  std::unique_ptr<Poller> poller_;
  std::unique_ptr<TcpConn> near_, far_;
};

TEST_F(PollerTest, ReportsReadableDataAndEndOfStreamWithTheTag) {
  ASSERT_FALSE(poller_->Add(*near_, Poller::kRead, 42));
  EXPECT_TRUE(WaitFor(50ms).empty());
  uint8_t buf[64];
  IoResult r = ReadNow(*near_, buf);
  EXPECT_TRUE(r.err.Is(ErrWouldBlock)) << r.err.Message();
  EXPECT_EQ(r.n, 0u);

  ASSERT_FALSE(WriteString(*far_, "hello").err);
  std::vector<Poller::Event> events = WaitFor(5s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tag, 42u);
  EXPECT_EQ(events[0].ready, Poller::kRead);
  r = ReadNow(*near_, buf);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hello");

  // Level-triggered: the end of stream stays reported until it is read.
  ASSERT_FALSE(far_->CloseWrite());
  for (int i = 0; i < 2; ++i) {
    events = WaitFor(5s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].ready & Poller::kRead);
  }
  EXPECT_TRUE(ReadNow(*near_, buf).err.Is(ErrEOF));
}

// Watched before the buffers fill (the poller learns it is full from the
// write that found no room) or after (from the kernel).
class PollerWriteTest : public PollerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PollerWriteTest, WriteNowTakesWhatFitsAndWritabilityComesBackWhenThePeerReads) {
  const bool watched_first = GetParam();
  if (watched_first) {
    ASSERT_FALSE(poller_->Add(*near_, Poller::kWrite, 7));
    const std::vector<Poller::Event> events = WaitFor(5s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ready, Poller::kWrite);
  }
  const std::vector<uint8_t> chunk(256 * 1024, 'x');
  size_t sent = 0;
  IoResult w;
  // The socket buffers of both ends hold a few MiB at most.
  for (int i = 0; i < 1000; ++i) {
    w = WriteNow(*near_, chunk);
    sent += w.n;
    if (w.err) break;
  }
  ASSERT_TRUE(w.err.Is(ErrWouldBlock)) << w.err.Message();
  EXPECT_EQ(w.n, 0u);
  ASSERT_GT(sent, 0u);

  if (!watched_first) {
    ASSERT_FALSE(poller_->Add(*near_, Poller::kWrite, 7));
  }
  EXPECT_TRUE(WaitFor(50ms).empty());
  std::thread reader([&] {
    std::vector<uint8_t> buf(64 * 1024);
    size_t got = 0;
    while (got < sent) {
      const IoResult r = far_->Read(buf);
      got += r.n;
      if (r.err) break;
    }
  });
  std::vector<Poller::Event> events = WaitFor(5s);
  reader.join();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tag, 7u);
  EXPECT_EQ(events[0].ready, Poller::kWrite);
}

INSTANTIATE_TEST_SUITE_P(Registration, PollerWriteTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "WatchedFirst" : "WatchedWhenFull";
                         });

// Reading is reported until a read shows the socket empty: a read that
// fills its buffer does not, a short one does, unless the peer's end came
// with the bytes, which a read stops short at.
TEST_F(PollerTest, ReadingStaysReportedUntilAReadShowsTheSocketEmpty) {
  ASSERT_FALSE(poller_->Add(*near_, Poller::kRead, 5));
  ASSERT_FALSE(WriteString(*far_, "0123456789").err);
  uint8_t four[4];
  uint8_t big[64];
  std::vector<Poller::Event> events = WaitFor(5s);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(ReadNow(*near_, four).n, 4u);
  ASSERT_EQ(WaitFor(5s).size(), 1u) << "six bytes still wait";
  ASSERT_EQ(ReadNow(*near_, big).n, 6u);
  EXPECT_TRUE(WaitFor(50ms).empty()) << "the short read emptied it";

  ASSERT_FALSE(WriteString(*far_, "tail").err);
  ASSERT_FALSE(far_->CloseWrite());
  // Both the bytes and the end are in before the next wait looks.
  std::this_thread::sleep_for(50ms);
  events = WaitFor(5s);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(ReadNow(*near_, big).n, 4u);
  events = WaitFor(5s);
  ASSERT_EQ(events.size(), 1u) << "the end is still to be read";
  EXPECT_TRUE(ReadNow(*near_, big).err.Is(ErrEOF));
}

// A connection closed or destroyed while watched, with news pending, takes
// its records with it: the poller reports nothing of it and keeps working.
TEST_F(PollerTest, ClosingAWatchedConnectionForgetsIt) {
  ASSERT_FALSE(poller_->Add(*near_, Poller::kRead, 1));
  ASSERT_FALSE(WriteString(*far_, "news").err);
  ASSERT_EQ(WaitFor(5s).size(), 1u);
  ASSERT_FALSE(near_->Close());
  near_.reset();
  EXPECT_TRUE(WaitFor(50ms).empty());

  testutil::TcpPair pair = testutil::ConnectedPair();
  ASSERT_TRUE(pair.client && pair.server);
  ASSERT_FALSE(poller_->Add(*pair.server, Poller::kRead, 2));
  ASSERT_FALSE(WriteString(*pair.client, "more").err);
  std::vector<Poller::Event> events = WaitFor(5s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tag, 2u);
  pair.server.reset();  // destroyed while watched
  EXPECT_TRUE(WaitFor(50ms).empty());
}

// A connection forgotten while still open is the poller's no longer: what
// the kernel still reports of it is not passed on, and the poller keeps no
// record that could outlive the connection.
TEST_F(PollerTest, AForgottenConnectionIsNotReportedEvenWhileOpen) {
  ASSERT_FALSE(poller_->Add(*near_, Poller::kRead, 1));
  poller_->Forget(*near_);
  ASSERT_FALSE(WriteString(*far_, "late").err);
  ASSERT_FALSE(far_->CloseReset());
  EXPECT_TRUE(WaitFor(50ms).empty());
  near_.reset();
  EXPECT_TRUE(WaitFor(50ms).empty());
}

TEST_F(PollerTest, ResetIsReportedAsBothAndReadNowSaysWhy) {
  ASSERT_FALSE(poller_->Add(*near_, 0, 1));  // registered, not interested
  ASSERT_FALSE(WriteString(*near_, "unread by the peer").err);
  ASSERT_FALSE(far_->CloseReset());
  const std::vector<Poller::Event> events = WaitFor(5s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ready, Poller::kRead | Poller::kWrite);
  EXPECT_TRUE(WaitFor(50ms).empty()) << "reported once, not round after round";
  uint8_t buf[16];
  const IoResult r = ReadNow(*near_, buf);
  EXPECT_NE(r.err.Message().find("connection reset by peer"), std::string::npos) << r.err.Message();
  EXPECT_NE(r.err.Message().find("read tcp 127.0.0.1:"), std::string::npos) << r.err.Message();
}

TEST_F(PollerTest, ModifyAndRemoveChangeWhatIsReported) {
  ASSERT_FALSE(WriteString(*far_, "x").err);
  ASSERT_FALSE(poller_->Add(*near_, 0, 1));
  EXPECT_TRUE(WaitFor(50ms).empty());
  ASSERT_FALSE(poller_->Modify(*near_, Poller::kRead, 2));
  std::vector<Poller::Event> events = WaitFor(5s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tag, 2u);
  ASSERT_FALSE(poller_->Remove(*near_));
  EXPECT_TRUE(WaitFor(50ms).empty());
  // Twice the same connection, or one it does not watch, is an error.
  EXPECT_TRUE(poller_->Remove(*near_));
  ASSERT_FALSE(poller_->Add(*near_, Poller::kRead, 3));
  EXPECT_TRUE(poller_->Add(*near_, Poller::kRead, 3));
}

TEST_F(PollerTest, WakeEndsAWaitWithoutDeadlineFromAnotherThread) {
  ASSERT_FALSE(poller_->Add(*near_, Poller::kRead, 1));
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    poller_->Wake();
  });
  std::vector<Poller::Event> events(4);
  const Poller::WaitResult r = poller_->Wait(MonoTime{}, events);
  waker.join();
  EXPECT_TRUE(r.woken);
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.count, 0u);
  // The wake-up is used up: the next wait times out.
  const Poller::WaitResult again = poller_->Wait(MonoNow() + 50ms, events);
  EXPECT_FALSE(again.woken);
}

TEST_F(PollerTest, RefusesWhatIsNotAnOpenTcpConnectionOrAReservedTag) {
  testutil::ScriptConn script;
  EXPECT_TRUE(poller_->Add(script, Poller::kRead, 1));
  uint8_t buf[4];
  EXPECT_TRUE(ReadNow(script, buf).err);
  EXPECT_TRUE(WriteNow(script, buf).err);
  EXPECT_TRUE(poller_->Add(*near_, Poller::kRead, Poller::kMaxTag + 1));
  EXPECT_FALSE(poller_->Add(*near_, Poller::kRead, Poller::kMaxTag));
  ASSERT_FALSE(poller_->Remove(*near_));
  ASSERT_FALSE(near_->Close());
  EXPECT_TRUE(poller_->Add(*near_, Poller::kRead, 1));
  EXPECT_TRUE(ReadNow(*near_, buf).err.Message().find("closed") != std::string::npos);
}

// A connection that read ahead before it was watched (a dialed one, whose
// handshake answer came with the first bytes of what follows): epoll cannot
// see those bytes, the poller must. They are reported at once and come
// first, then what the kernel holds, in order.
TEST(PollerReadAheadTest, BytesReadAheadAreReportedAndComeFirst) {
  auto [poller, perr] = Poller::New();
  ASSERT_FALSE(perr) << perr.Message();
  DialOptions options;
  options.read_ahead = 64;
  auto [near, far] = testutil::ConnectedPair(options);
  ASSERT_TRUE(near && far);
  ASSERT_FALSE(near->SetDeadline(Now() + 10s));

  ASSERT_FALSE(WriteString(*far, "headbanner").err);
  uint8_t head[4];
  ASSERT_FALSE(ReadFull(*near, head).err);
  ASSERT_EQ(near->Buffered(), 6u) << "the rest came with the head";

  auto wait = [&poller = *poller](std::chrono::milliseconds limit) {
    return WaitOn(poller, limit);
  };
  // Not watched for reading: not reported.
  ASSERT_FALSE(poller->Add(*near, Poller::kWrite, 7));
  ASSERT_FALSE(poller->Modify(*near, 0, 7));
  EXPECT_TRUE(wait(50ms).empty());
  ASSERT_FALSE(poller->Modify(*near, Poller::kRead, 7));
  std::vector<Poller::Event> events = wait(5s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tag, 7u);
  EXPECT_EQ(events[0].ready, Poller::kRead);

  ASSERT_FALSE(WriteString(*far, "+more").err);
  std::string got;
  uint8_t buf[4];
  for (int i = 0; i < 100 && got.size() < 11; ++i) {
    const IoResult r = ReadNow(*near, buf);
    if (r.err.Is(ErrWouldBlock)) {
      wait(1s);
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.Message();
    got.append(reinterpret_cast<const char*>(buf), r.n);
  }
  EXPECT_EQ(got, "banner+more");
  EXPECT_EQ(near->Buffered(), 0u);
  EXPECT_TRUE(wait(50ms).empty()) << "nothing left to report";
  EXPECT_FALSE(poller->Remove(*near));
}

// A listener in a poller: reported while a connection waits, accepted
// without waiting, and quiet while paused.
TEST(PollerListenerTest, ReportsWaitingConnectionsAndAcceptNowTakesThem) {
  auto [poller, perr] = Poller::New();
  ASSERT_FALSE(perr) << perr.Message();
  auto [listener, lerr] = TcpListener::Listen("127.0.0.1:0");
  ASSERT_FALSE(lerr) << lerr.Message();
  ASSERT_FALSE(poller->WatchListener(*listener, true, 7));
  EXPECT_TRUE(listener->AcceptNow().err.Is(ErrWouldBlock));
  EXPECT_TRUE(WaitOn(*poller, 50ms).empty());

  auto [client, derr] = DialTCP(listener->Addr().String());
  ASSERT_FALSE(derr) << derr.Message();
  std::vector<Poller::Event> events = WaitOn(*poller, 5s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tag, 7u);
  EXPECT_EQ(events[0].ready, Poller::kRead);

  // Paused, the waiting connection is not reported; resumed, it is again.
  ASSERT_FALSE(poller->WatchListener(*listener, false, 7));
  EXPECT_TRUE(WaitOn(*poller, 50ms).empty());
  ASSERT_FALSE(poller->WatchListener(*listener, true, 7));
  ASSERT_EQ(WaitOn(*poller, 5s).size(), 1u);

  auto [accepted, aerr] = listener->AcceptNow();
  ASSERT_FALSE(aerr) << aerr.Message();
  EXPECT_EQ(accepted->RemoteAddr().String(), client->LocalAddr().String());
  EXPECT_TRUE(listener->AcceptNow().err.Is(ErrWouldBlock));
}

// A listener shared by two pollers: a waiting connection is reported by
// one of them at least, never lost, and each can pause and resume its own
// watch (twice in a row included) while the other keeps reporting.
TEST(PollerListenerTest, ASharedListenerIsWatchedAndPausedByEachPollerAlone) {
  auto [first, ferr] = Poller::New();
  ASSERT_FALSE(ferr) << ferr.Message();
  auto [second, serr] = Poller::New();
  ASSERT_FALSE(serr) << serr.Message();
  auto [listener, lerr] = TcpListener::Listen("127.0.0.1:0");
  ASSERT_FALSE(lerr) << lerr.Message();
  ASSERT_FALSE(first->ShareListener(*listener, true, 7));
  ASSERT_FALSE(second->ShareListener(*listener, true, 9));
  ASSERT_FALSE(second->ShareListener(*listener, true, 9));  // already watching

  auto [client, derr] = DialTCP(listener->Addr().String());
  ASSERT_FALSE(derr) << derr.Message();
  const size_t reported = WaitOn(*first, 2s).size() + WaitOn(*second, 50ms).size();
  EXPECT_GE(reported, 1u);

  // With the first paused (twice: a pause of a paused watch is no error),
  // only the second reports; once resumed, the first does again.
  ASSERT_FALSE(first->ShareListener(*listener, false, 7));
  ASSERT_FALSE(first->ShareListener(*listener, false, 7));
  EXPECT_TRUE(WaitOn(*first, 50ms).empty());
  std::vector<Poller::Event> events = WaitOn(*second, 5s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tag, 9u);
  ASSERT_FALSE(second->ShareListener(*listener, false, 9));
  EXPECT_TRUE(WaitOn(*second, 50ms).empty());
  ASSERT_FALSE(first->ShareListener(*listener, true, 7));
  events = WaitOn(*first, 5s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tag, 7u);

  auto [accepted, aerr] = listener->AcceptNow();
  ASSERT_FALSE(aerr) << aerr.Message();
  EXPECT_EQ(accepted->RemoteAddr().String(), client->LocalAddr().String());
}

}  // namespace
}  // namespace base
