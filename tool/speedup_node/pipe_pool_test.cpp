#include "tool/speedup_node/pipe_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/tcp.h"
#include "base/testing/loopback.h"

namespace speedup_node {
namespace {

using namespace std::chrono_literals;

TEST(PipePool, MakesUpToItsCapAndReusesWhatComesBackEmpty) {
  const int fds_before = base::testutil::CountOpenFds();
  {
    PipePool pool(2);
    std::unique_ptr<base::Pipe> a = pool.Get();
    std::unique_ptr<base::Pipe> b = pool.Get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pool.Get(), nullptr);  // the caller copies instead
    EXPECT_EQ(base::testutil::CountOpenFds(), fds_before + 4);

    base::Pipe* first = a.get();
    pool.Put(std::move(a));
    EXPECT_EQ(pool.InUse(), 1u);
    std::unique_ptr<base::Pipe> again = pool.Get();
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(pool.Made(), 2u);
    pool.Put(std::move(again));
    pool.Put(std::move(b));
    EXPECT_EQ(pool.InUse(), 0u);
  }
  EXPECT_EQ(base::testutil::CountOpenFds(), fds_before);
}

// A pipe given back with bytes in it (its relay was cut) must not carry
// them into another relay's stream.
TEST(PipePool, APipeThatStillHoldsBytesIsClosedNotKept) {
  auto [ln, lerr] = base::TcpListener::Listen("127.0.0.1:0");
  ASSERT_FALSE(lerr) << lerr.Message();
  auto [writer, derr] = base::DialTCP(ln->Addr().String());
  ASSERT_FALSE(derr) << derr.Message();
  auto [reader, aerr] = ln->Accept(base::Now() + 5s);
  ASSERT_FALSE(aerr) << aerr.Message();
  ASSERT_FALSE(base::WriteString(*writer, "left over").err);

  const int fds_before = base::testutil::CountOpenFds();
  PipePool pool(1);
  std::unique_ptr<base::Pipe> pipe = pool.Get();
  ASSERT_TRUE(pipe);
  const base::IoResult in = base::SpliceIn(*reader, *pipe);
  ASSERT_FALSE(in.err) << in.err.Message();
  ASSERT_FALSE(pipe->Empty());

  pool.Put(std::move(pipe));
  EXPECT_EQ(pool.Made(), 0u);
  EXPECT_EQ(base::testutil::CountOpenFds(), fds_before);
  std::unique_ptr<base::Pipe> fresh = pool.Get();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->Empty());
}

// Out of descriptors, the pool gives no pipe and does not ask the system
// again at once: every read would otherwise add a failing call.
TEST(PipePool, WithoutDescriptorsItGivesNoPipeAndWaitsBeforeAskingAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks make a pipe to probe memory; with no
  // descriptor left they report every virtual call as a bad one.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  PipePool pool(4);
  rlimit tight = saved;
  tight.rlim_cur = 3;  // only the standard descriptors' numbers: no room for a pipe
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::unique_ptr<base::Pipe> refused = pool.Get();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(pool.Made(), 0u);

  EXPECT_EQ(pool.Get(), nullptr);  // within the second after the refusal
  std::this_thread::sleep_for(1100ms);
  std::unique_ptr<base::Pipe> pipe = pool.Get();
  EXPECT_NE(pipe, nullptr);
  EXPECT_EQ(pool.Made(), 1u);
}

}  // namespace
}  // namespace speedup_node
