/*
 * Tests address lists from text to match: accepted spellings, refused entries, the printed form
 * and the loopback and unspecified checks. Parsing goes through FakeResolve, so host names give
 * fixed results, and tested addresses are built from literals by Addr. The match table pairs a
 * list with one address and port, which exercises parsing, IpOf and masking together.
 */
#include "tool/speedup_node/address_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/address.h"

namespace speedup_node {
namespace {

base::SockAddr Addr(const std::string& ip, uint16_t port) {
  return base::testutil::IpAddr(ip, port);
}

// Names resolve here without a name server: "two.test" has an IPv4 and an
// IPv6 address, anything else is unknown.
base::Result<std::vector<base::SockAddr>> FakeResolve(const std::string& host, base::MonoTime) {
  if (host == "two.test") return {{Addr("192.0.2.7", 0), Addr("2001:db8::7", 0)}, base::Error()};
  return {{}, base::Errorf("lookup %s: no such host", host)};
}

// Parses a list that is expected to be valid. A failure is recorded without stopping the test,
// which goes on with the empty list that Parse returns.
AddressList Parsed(const std::string& text) {
  auto [list, err] =
      AddressList::Parse(text, FakeResolve, base::MonoNow() + std::chrono::seconds(1));
  EXPECT_FALSE(err) << text << ": " << err.Message();
  return list;
}

TEST(AddressList, MatchesByAddressAndPortWhateverTheSpelling) {
  struct Case {
    std::string list;
    std::string ip;
    uint16_t port;
    bool match;
  };
  // Each range or port has a near miss beside it, such as port 8081 against 8080. The mapped forms
  // appear once in the list and once in the tested address, since each side is converted
  // separately. Blank entries between commas add no rule, and an empty list matches nothing.
  const Case cases[] = {
      {"10.0.0.0/8", "10.200.3.4", 1, true},
      {"10.0.0.0/8", "11.0.0.1", 1, false},
      {"10.1.2.3/8", "10.9.9.9", 1, true},  // host bits of a range do not matter
      {"192.0.2.1", "192.0.2.1", 443, true},
      {"192.0.2.1", "192.0.2.2", 443, false},
      {"0.0.0.0/0", "203.0.113.9", 9, true},
      {"0.0.0.0/0", "2001:db8::1", 9, false},  // a range has one family
      {"::1/128", "::1", 80, true},
      {"::1", "::1", 80, true},
      {"2001:db8::/32", "2001:db8:ffff::1", 80, true},
      {"127.0.0.1:8080", "127.0.0.1", 8080, true},
      {"127.0.0.1:8080", "127.0.0.1", 8081, false},
      {"127.0.0.1:08080", "127.0.0.1", 8080, true},
      // An IPv4-mapped address is the IPv4 address, on either side.
      {"127.0.0.1:8080", "::ffff:127.0.0.1", 8080, true},
      {"[::ffff:127.0.0.1]:8080", "127.0.0.1", 8080, true},
      {"::ffff:10.0.0.0/104", "10.1.1.1", 5, true},
      {"10.0.0.0/8", "::ffff:10.1.1.1", 5, true},
      {"two.test:80", "192.0.2.7", 80, true},
      {"two.test:80", "2001:db8::7", 80, true},
      {"two.test:80", "192.0.2.7", 81, false},
      {" 10.0.0.0/8 , ,192.0.2.1 ", "192.0.2.1", 1, true},
      {"", "127.0.0.1", 1, false},
  };
  for (const Case& c : cases) {
    // Names the list and address in a failure, since all cases share one expectation.
    SCOPED_TRACE(c.list + " against " + c.ip + ":" + std::to_string(c.port));
    EXPECT_EQ(Parsed(c.list).Matches(Addr(c.ip, c.port)), c.match);
  }
}

TEST(AddressList, RefusesEntriesThatMeanNothingClear) {
  // Covers prefixes that are too long, missing or attached to no full address, and ports that are
  // absent, zero or too large. A mapped range of /95 is refused because it would reach beyond the
  // mapped block. The unknown name fails in the resolver, whose error must become an entry error
  // too.
  const std::string bad[] = {
      "10.0.0.0/33",        "::/129",      "10.0.0.0/", "10.0.0/8",  "/8",
      "::ffff:10.0.0.0/95", "127.0.0.1:0", ":8080",     "localhost", "unknown.test:80",
      "127.0.0.1:99999",    "[::1:80",     "a b:80",
  };
  for (const std::string& text : bad) {
    auto [list, err] =
        AddressList::Parse(text, FakeResolve, base::MonoNow() + std::chrono::seconds(1));
    ASSERT_TRUE(err) << text;
    // Every refusal quotes its entry after this word, so a user can find the bad one in a long
    // list.
    EXPECT_NE(err.Message().find("entry"), std::string::npos) << err.Message();
  }
}

TEST(AddressList, PrintsWhatItMatches) {
  // The output shows the rules, not the input: host bits are cleared, the mapped address is IPv4,
  // and the name is replaced by its two addresses in resolver order.
  EXPECT_EQ(Parsed("10.1.2.3/8, 192.0.2.1,[::ffff:127.0.0.1]:80, two.test:443").String(),
            "10.0.0.0/8,192.0.2.1,127.0.0.1:80,192.0.2.7:443,[2001:db8::7]:443");
  EXPECT_EQ(AddressList::Loopback().String(), "127.0.0.0/8,::1");
}

TEST(Ip, KnowsLoopbackAndUnspecified) {
  EXPECT_TRUE(IpOf(Addr("127.5.6.7", 1)).IsLoopback());
  EXPECT_TRUE(IpOf(Addr("::ffff:127.0.0.1", 1)).IsLoopback());
  EXPECT_TRUE(IpOf(Addr("::1", 1)).IsLoopback());
  EXPECT_FALSE(IpOf(Addr("::2", 1)).IsLoopback());
  EXPECT_TRUE(IpOf(Addr("0.0.0.0", 1)).IsUnspecified());
  EXPECT_TRUE(IpOf(Addr("::", 1)).IsUnspecified());
  // Read as IPv6, this address has two 0xff bytes; it is unspecified only because IpOf reduces it
  // to four zero bytes.
  EXPECT_TRUE(IpOf(Addr("::ffff:0.0.0.0", 1)).IsUnspecified());
  EXPECT_FALSE(IpOf(Addr("0.0.0.1", 1)).IsUnspecified());
}

}  // namespace
}  // namespace speedup_node
