/*
 * Drives Admission through small limits and checks both the verdicts and the counts left behind.
 * Tickets are kept in named variables or in a vector, because a place stays taken only while its
 * ticket lives; assigning an empty Ticket is how the tests end a connection at a chosen point. A
 * refusal can be checked on a temporary, since its ticket holds nothing. The cases cover the
 * separate limits, the shared network limit, session ids in mixed case and leaving the source
 * early.
 */
#include "tool/speedup_node/admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/address.h"

namespace speedup_node {
namespace {

using Verdict = Admission::Verdict;

Ip IpOfText(const std::string& text) {
  return IpOf(base::testutil::IpAddr(text, 0));
}

TEST(Admission, CountsPerNodePerSourceAndPerSessionAndGivesPlacesBack) {
  // per_block is above total here, so the network limit cannot be what refuses the addresses
  // below, which all share one /24.
  Admission admission(
      AdmissionLimits{.total = 4, .per_source = 2, .per_block = 8, .per_session = 2});
  const Ip a = IpOfText("10.0.0.1");
  std::vector<Admission::Ticket> held;
  for (int i = 0; i < 2; ++i) {
    auto [t, v] = admission.Admit(a);
    ASSERT_EQ(v, Verdict::kAdmitted);
    // Without this move the ticket would be destroyed at the end of the iteration and the address
    // would never reach its limit of 2.
    held.push_back(std::move(t));
  }
  EXPECT_EQ(admission.Admit(a).second, Verdict::kSourceFull);
  auto [other, v2] = admission.Admit(IpOfText("10.0.0.2"));
  ASSERT_EQ(v2, Verdict::kAdmitted);
  auto [fourth, v3] = admission.Admit(IpOfText("10.0.0.3"));
  ASSERT_EQ(v3, Verdict::kAdmitted);
  // This address holds nothing yet, but 2 + 1 + 1 tickets already fill the total of 4.
  EXPECT_EQ(admission.Admit(IpOfText("10.0.0.4")).second, Verdict::kNodeFull);
  EXPECT_EQ(admission.Active(), 4);

  EXPECT_TRUE(held[0].AddSession("s"));
  EXPECT_FALSE(held[0].AddSession("t"));  // one session per connection
  EXPECT_TRUE(held[1].AddSession("s"));
  // Both places of "s" are taken by the held tickets. The refusal leaves this ticket without a
  // session, so it can still take "u" next.
  EXPECT_FALSE(other.AddSession("s"));
  EXPECT_TRUE(other.AddSession("u"));

  held[0] = Admission::Ticket();  // dropping a ticket gives its places back
  EXPECT_EQ(admission.ActiveFrom(a), 1);
  // Dropping held[0] took the count of "s" from 2 to 1, which leaves room for this ticket.
  EXPECT_TRUE(fourth.AddSession("s"));
  auto [again, v4] = admission.Admit(a);
  EXPECT_EQ(v4, Verdict::kAdmitted);

  Admission::Ticket moved = std::move(again);
  EXPECT_FALSE(again);  // NOLINT: a moved-from ticket holds nothing
  EXPECT_TRUE(moved);
  // One ticket was dropped and one admitted since the last count of 4, and the move between
  // tickets changed nothing.
  EXPECT_EQ(admission.Active(), 4);
  held.clear();
  other = Admission::Ticket();
  fourth = Admission::Ticket();
  moved = Admission::Ticket();
  EXPECT_EQ(admission.Active(), 0);
  EXPECT_EQ(admission.ActiveFrom(a), 0);
  EXPECT_EQ(admission.ActiveFromBlock(a), 0);
}

// More addresses of one network buy no more room than the network's limit.
TEST(Admission, ANetworkOfAddressesSharesOneLimit) {
  // With 2 per address and 3 per network, the first address can use up its own limit and still
  // leave one place in its /24. The total of 100 stays out of the way.
  Admission admission(
      AdmissionLimits{.total = 100, .per_source = 2, .per_block = 3, .per_session = 2});
  struct Step {
    const char* source;
    Verdict want;
  };
  const Step steps[] = {
      {"192.0.2.1", Verdict::kAdmitted},
      {"192.0.2.1", Verdict::kAdmitted},
      {"192.0.2.1", Verdict::kSourceFull},
      {"192.0.2.200", Verdict::kAdmitted},
      {"192.0.2.201", Verdict::kBlockFull},       // a third address of the /24
      {"::ffff:192.0.2.7", Verdict::kBlockFull},  // the same /24, mapped
      {"192.0.3.1", Verdict::kAdmitted},          // the next /24
      {"2001:db8:0:1::1", Verdict::kAdmitted},
      {"2001:db8:0:1:ffff::1", Verdict::kAdmitted},
      {"2001:db8:0:1:8000::9", Verdict::kAdmitted},
      {"2001:db8:0:1::2", Verdict::kBlockFull},  // a fourth address of the /64
      {"2001:db8:0:2::1", Verdict::kAdmitted},   // the next /64
  };
  std::vector<Admission::Ticket> held;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.source);
    auto [ticket, verdict] = admission.Admit(IpOfText(s.source));
    EXPECT_EQ(verdict, s.want);
    EXPECT_EQ(static_cast<bool>(ticket), s.want == Verdict::kAdmitted);
    if (ticket) held.push_back(std::move(ticket));
  }
  EXPECT_EQ(admission.ActiveFromBlock(IpOfText("192.0.2.99")), 3);
  EXPECT_EQ(admission.ActiveFromBlock(IpOfText("2001:db8:0:1:abcd::")), 3);
  // A place given back in the network lets another address of it in.
  held[2] = Admission::Ticket();  // 192.0.2.200
  EXPECT_EQ(admission.Admit(IpOfText("192.0.2.201")).second, Verdict::kAdmitted);
}

TEST(Admission, ASessionIdCountsInAnyCase) {
  // The default limits allow 32 tickets for this address and two uses of a session id, so only the
  // session limit can refuse here.
  Admission admission(AdmissionLimits{});
  const Ip source = IpOfText("127.0.0.1");
  const std::string lower = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string upper = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  const std::string mixed = "0a1B2c3D-4e5F-4a6B-8c7D-9e0F1a2B3c4D";
  auto [t1, v1] = admission.Admit(source);
  auto [t2, v2] = admission.Admit(source);
  auto [t3, v3] = admission.Admit(source);
  ASSERT_EQ(v1, Verdict::kAdmitted);
  ASSERT_EQ(v2, Verdict::kAdmitted);
  ASSERT_EQ(v3, Verdict::kAdmitted);
  EXPECT_TRUE(t1.AddSession(lower));
  EXPECT_TRUE(t2.AddSession(upper));
  EXPECT_FALSE(t3.AddSession(mixed));
  // The place was taken with the lower-case spelling and is free for the mixed one, so release and
  // lookup must use the same key.
  t1 = Admission::Ticket();
  EXPECT_TRUE(t3.AddSession(mixed));
}

TEST(Admission, LeavingTheSourceFreesItsPlaceOnceAndKeepsTheTotal) {
  // per_block keeps its default of 128, which leaves the address limit of 1 and the total of 3 as
  // the ones that matter.
  Admission admission(AdmissionLimits{.total = 3, .per_source = 1, .per_session = 2});
  auto [first, v1] = admission.Admit(IpOfText("10.0.0.1"));
  ASSERT_EQ(v1, Admission::Verdict::kAdmitted);
  ASSERT_EQ(admission.Admit(IpOfText("10.0.0.1")).second, Admission::Verdict::kSourceFull);

  first.LeaveSource();
  first.LeaveSource();  // a second call changes nothing
  EXPECT_EQ(admission.ActiveFrom(IpOfText("10.0.0.1")), 0);
  EXPECT_EQ(admission.ActiveFromBlock(IpOfText("10.0.0.1")), 0);
  EXPECT_EQ(admission.Active(), 1);
  auto [second, v2] = admission.Admit(IpOfText("10.0.0.1"));
  ASSERT_EQ(v2, Admission::Verdict::kAdmitted);

  // Moving the ticket carries what it still holds; releasing it gives the
  // total back, and not the source place a second time.
  Admission::Ticket moved = std::move(first);
  moved = Admission::Ticket();
  // The total went from 2 to 1, while the address still counts the second ticket. Had the moved
  // ticket given up its source place again, the address would show 0 and the next Admit would
  // succeed.
  EXPECT_EQ(admission.Active(), 1);
  EXPECT_EQ(admission.ActiveFrom(IpOfText("10.0.0.1")), 1);
  EXPECT_EQ(admission.Admit(IpOfText("10.0.0.1")).second, Admission::Verdict::kSourceFull);

  // The total still counts a ticket that left its source.
  second.LeaveSource();
  auto [third, v3] = admission.Admit(IpOfText("10.0.0.2"));
  ASSERT_EQ(v3, Admission::Verdict::kAdmitted);
  auto [fourth, v4] = admission.Admit(IpOfText("10.0.0.3"));
  ASSERT_EQ(v4, Admission::Verdict::kAdmitted);
  // second, third and fourth make up the total of 3, although second no longer counts under its
  // address.
  EXPECT_EQ(admission.Admit(IpOfText("10.0.0.4")).second, Admission::Verdict::kNodeFull);
}

}  // namespace
}  // namespace speedup_node
