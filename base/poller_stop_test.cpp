// The stop request cannot be taken back, so this test has a process of its
// own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/poller.h"
#include "base/stop.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(PollerStop, TheStopRequestEndsAWaitWithoutDeadlineAndEveryLaterOne) {
  auto [made, err] = Poller::New();
  ASSERT_FALSE(err) << err.Message();
  Poller* poller = made.get();  // a lambda may not capture a structured binding
  Poller::WaitResult first;
  std::thread waiter([&] {
    std::vector<Poller::Event> events(4);
    first = poller->Wait(MonoTime{}, events);
  });
  std::this_thread::sleep_for(50ms);  // let it wait; the test holds either way
  RequestStop();
  waiter.join();
  EXPECT_TRUE(first.stopped);
  EXPECT_FALSE(first.err);

  std::vector<Poller::Event> events(4);
  const auto t0 = std::chrono::steady_clock::now();
  const Poller::WaitResult later = poller->Wait(MonoTime{}, events);
  EXPECT_TRUE(later.stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace base
