#include "tool/speedup_node/admission.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace speedup_node {
namespace {

TEST(Admission, CountsPerNodePerSourceAndPerSessionAndGivesPlacesBack) {
  Admission admission(AdmissionLimits{.total = 4, .per_source = 2, .per_session = 2});
  std::vector<Admission::Ticket> held;
  for (int i = 0; i < 2; ++i) {
    auto [t, v] = admission.Admit("10.0.0.1");
    ASSERT_EQ(v, Admission::Verdict::kAdmitted);
    held.push_back(std::move(t));
  }
  EXPECT_EQ(admission.Admit("10.0.0.1").second, Admission::Verdict::kSourceFull);
  auto [other, v2] = admission.Admit("10.0.0.2");
  ASSERT_EQ(v2, Admission::Verdict::kAdmitted);
  auto [fourth, v3] = admission.Admit("10.0.0.3");
  ASSERT_EQ(v3, Admission::Verdict::kAdmitted);
  EXPECT_EQ(admission.Admit("10.0.0.4").second, Admission::Verdict::kNodeFull);
  EXPECT_EQ(admission.Active(), 4);

  EXPECT_TRUE(held[0].AddSession("s"));
  EXPECT_FALSE(held[0].AddSession("t"));  // one session per connection
  EXPECT_TRUE(held[1].AddSession("s"));
  EXPECT_FALSE(other.AddSession("s"));
  EXPECT_TRUE(other.AddSession("u"));

  held[0] = Admission::Ticket();  // dropping a ticket gives its places back
  EXPECT_EQ(admission.ActiveFrom("10.0.0.1"), 1);
  EXPECT_TRUE(fourth.AddSession("s"));
  auto [again, v4] = admission.Admit("10.0.0.1");
  EXPECT_EQ(v4, Admission::Verdict::kAdmitted);

  Admission::Ticket moved = std::move(again);
  EXPECT_FALSE(again);  // NOLINT: a moved-from ticket holds nothing
  EXPECT_TRUE(moved);
  EXPECT_EQ(admission.Active(), 4);
  held.clear();
  other = Admission::Ticket();
  fourth = Admission::Ticket();
  moved = Admission::Ticket();
  EXPECT_EQ(admission.Active(), 0);
  EXPECT_EQ(admission.ActiveFrom("10.0.0.1"), 0);
}

TEST(Admission, LeavingTheSourceFreesItsPlaceOnceAndKeepsTheTotal) {
  Admission admission(AdmissionLimits{.total = 3, .per_source = 1, .per_session = 2});
  auto [first, v1] = admission.Admit("10.0.0.1");
  ASSERT_EQ(v1, Admission::Verdict::kAdmitted);
  ASSERT_EQ(admission.Admit("10.0.0.1").second, Admission::Verdict::kSourceFull);

  first.LeaveSource();
  first.LeaveSource();  // a second call changes nothing
  EXPECT_EQ(admission.ActiveFrom("10.0.0.1"), 0);
  EXPECT_EQ(admission.Active(), 1);
  auto [second, v2] = admission.Admit("10.0.0.1");
  ASSERT_EQ(v2, Admission::Verdict::kAdmitted);

  // Moving the ticket carries what it still holds; releasing it gives the
  // total back, and not the source place a second time.
  Admission::Ticket moved = std::move(first);
  moved = Admission::Ticket();
  EXPECT_EQ(admission.Active(), 1);
  EXPECT_EQ(admission.ActiveFrom("10.0.0.1"), 1);
  EXPECT_EQ(admission.Admit("10.0.0.1").second, Admission::Verdict::kSourceFull);

  // The total still counts a ticket that left its source.
  second.LeaveSource();
  auto [third, v3] = admission.Admit("10.0.0.2");
  ASSERT_EQ(v3, Admission::Verdict::kAdmitted);
  auto [fourth, v4] = admission.Admit("10.0.0.3");
  ASSERT_EQ(v4, Admission::Verdict::kAdmitted);
  EXPECT_EQ(admission.Admit("10.0.0.4").second, Admission::Verdict::kNodeFull);
}

TEST(Admission, AReleaseWakesAWaiter) {
  Admission admission(AdmissionLimits{});
  auto [ticket, v] = admission.Admit("a");
  ASSERT_EQ(v, Admission::Verdict::kAdmitted);
  std::thread releaser([t = std::move(ticket)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t = Admission::Ticket();
  });
  const auto start = std::chrono::steady_clock::now();
  admission.WaitForRelease(base::MonoNow() + std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  releaser.join();
  EXPECT_EQ(admission.Active(), 0);
}

}  // namespace
}  // namespace speedup_node
