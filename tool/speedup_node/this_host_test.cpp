/*
 * Checks single addresses and rule ranges against a fake machine with one IPv4 and one IPv6
 * interface address, so results do not depend on the host running the tests. The last test also
 * counts how often the interfaces are listed.
 */
#include "tool/speedup_node/this_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/address.h"

namespace speedup_node {
namespace {

Ip IpOfText(const std::string& text) {
  return IpOf(base::testutil::IpAddr(text, 0));
}

AddressRule Rule(const std::string& text) {
  auto [list, err] = AddressList::Parse(text, nullptr, base::MonoNow());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(list.rules().size(), 1u) << text;
  // EXPECT does not end the test, so an empty list yields a default rule here instead of calling
  // front() on nothing.
  return list.rules().empty() ? AddressRule{} : list.rules().front();
}

// A machine with one interface address of each family, which counts how
// often it is asked.
struct FakeInterfaces {
  int calls = 0;
  InterfaceAddressesFunc Func() {
    // Captures this: the fake must stay in place for as long as the ThisHost that holds the
    // function.
    return [this] {
      ++calls;
      return std::vector<Ip>{IpOfText("192.0.2.7"), IpOfText("2001:db8::7")};
    };
  }
};

TEST(ThisHost, KnowsEveryAddressThatReachesThisMachine) {
  struct Case {
    std::string ip;
    bool ours;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.255.255.254", true},
      {"::ffff:127.9.9.9", true},
      {"::1", true},
      {"0.0.0.0", true},
      {"::", true},
      {"192.0.2.7", true},
      {"::ffff:192.0.2.7", true},
      {"2001:db8::7", true},
      {"192.0.2.8", false},
      {"2001:db8::8", false},
      {"::2", false},
      {"128.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    FakeInterfaces fake;
    ThisHost host(fake.Func());
    EXPECT_EQ(host.Has(IpOfText(c.ip)), c.ours);
  }
}

TEST(ThisHost, KnowsWhichRangesHoldAnAddressOfThisMachine) {
  struct Case {
    std::string rule;
    bool overlaps;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true},  // the port plays no part here
      {"127.9.9.9", true},      {"127.0.0.0/8", true},          {"126.0.0.0/7", true},
      {"0.0.0.0/0", true},      {"0.0.0.0:80", true},           {"::1", true},
      {"::/0", true},           {"::ffff:127.0.0.1/128", true}, {"192.0.2.0/24", true},
      {"192.0.2.7:443", true},  {"2001:db8::/32", true},        {"10.0.0.0/8", false},
      {"128.0.0.0/2", false},   {"192.0.2.8", false},           {"2001:db9::/32", false},
      {"::2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    FakeInterfaces fake;
    ThisHost host(fake.Func());
    EXPECT_EQ(host.Overlaps(Rule(c.rule)), c.overlaps);
  }
}

TEST(ThisHost, ListsTheInterfacesOnceAndOnlyWhenNeeded) {
  FakeInterfaces fake;
  ThisHost host(fake.Func());
  // Loopback settles both questions, so the count stays at 0.
  EXPECT_TRUE(host.Has(IpOfText("127.0.0.5")));
  EXPECT_TRUE(host.Overlaps(Rule("127.0.0.1")));
  EXPECT_EQ(fake.calls, 0);
  // The first miss lists the interfaces; the two checks after it reuse that list, so the count
  // ends at 1.
  EXPECT_FALSE(host.Has(IpOfText("192.0.2.8")));
  EXPECT_TRUE(host.Has(IpOfText("192.0.2.7")));
  EXPECT_FALSE(host.Overlaps(Rule("10.0.0.0/8")));
  EXPECT_EQ(fake.calls, 1);
}

}  // namespace
}  // namespace speedup_node
