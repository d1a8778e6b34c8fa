/*
 * Runs Policy's address checks end to end without a real name lookup: a test builds a policy from
 * short texts, then passes rows of targets through Prepare, a fake resolver and Judge. Rows share
 * one form, in which the expected code decides whether the dialed addresses or the refusal's words
 * are compared. Judge gives the verdict on the very addresses the resolver returned, so the order
 * of addresses in the fake names matters to the results. Some policies are given a fixed set of
 * interface addresses; the others ask the machine the tests run on.
 */
#include "tool/speedup_node/policy.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/resolver.h"
#include "base/testing/address.h"
#include "tlv/tlv.h"

namespace speedup_node {
namespace {

using base::testutil::IpAddr;

// "localhost" has both loopback addresses (IPv6 first, as many systems
// order them); "mixed.test" has an allowed address first and a blocked one
// second; "several.test" has addresses on and off a loopback allow list,
// one off it first.
base::ResolveFunc KnownNames() {
  // The addresses carry no port, as Judge sets the target's on each. A name outside this table
  // must come back as an error holding "no such host", which the unknown.test row looks for.
  return base::testutil::FakeResolver(
      {{"localhost", {"::1", "127.0.0.1"}},
       {"mixed.test", {"127.0.0.5", "127.0.0.1"}},
       {"several.test", {"192.0.2.1", "127.0.0.3", "198.51.100.1", "127.0.0.4"}}});
}

AddressList List(const std::string& text) {
  auto [list, err] =
      AddressList::Parse(text, KnownNames(), base::MonoNow() + std::chrono::seconds(1));
  // An EXPECT, since ASSERT cannot be used in a function that returns a value. After a bad text
  // the test goes on with whatever list came back, so look at this failure before those of the
  // rows.
  EXPECT_FALSE(err) << err.Message();
  return list;
}

// `interfaces` empty: this machine's own.
Policy MakePolicy(const std::string& self, uint16_t port, AddressList allow,
                  const std::string& block = "127.0.0.1:8080",
                  InterfaceAddressesFunc interfaces = {}) {
  PolicySettings settings;
  settings.allow = std::move(allow);
  // The block list comes as text and is parsed here, while the allow list comes ready made, so
  // that a caller can also pass AddressList::Loopback().
  settings.block = List(block);
  settings.self = IpAddr(self, port);
  settings.interfaces = std::move(interfaces);
  return Policy(std::move(settings));
}

using Role = Policy::Role;

struct Case {
  const char* name;
  Role role;
  std::string target;
  uint32_t code;     // 0: allowed
  // Dialed addresses are compared whole, so a missing, extra or reordered one fails the row. A
  // refusal needs just the words that tell its reason from others with the same code.
  std::string want;  // the addresses to dial, comma-separated, or a part of the refusal
};

// The verdict as a serving loop reaches it: the lookup
// Prepare asks for made apart, its answer judged after.
Policy::Verdict SplitCheck(const Policy& policy, const std::string& target, Role role) {
  const Policy::Lookup lookup = policy.Prepare(target, role);
  // Judge reads the lookup's answer only when Prepare left a host to resolve. For a literal or an
  // early refusal the empty result passed here is therefore never looked at, and must not turn
  // into "has no address".
  if (lookup.refused.err || lookup.host.empty()) return policy.Judge(target, role, lookup, {});
  return policy.Judge(target, role, lookup,
                      KnownNames()(lookup.host, base::MonoNow() + std::chrono::seconds(1)));
}

std::string Dialed(const Policy::Verdict& v) {
  std::string dialed;
  for (const base::SockAddr& a : v.addrs) {
    // The text is made from the address and not from the target, so a literal written with leading
    // zeros or in mapped form need not come out as it went in.
    dialed += (dialed.empty() ? "" : ",") + a.ToNetAddr().String();
  }
  return dialed;
}

void Check(const Policy& policy, const Case& c) {
  // Rows run in a loop and share the assertion lines below, so without the trace a failure would
  // not say which row it belongs to.
  SCOPED_TRACE(std::string(c.name) + ": " + c.target);
  const Policy::Verdict v = SplitCheck(policy, c.target, c.role);
  EXPECT_EQ(v.code, c.code) << v.err.Message();
  if (c.code == 0) {
    EXPECT_FALSE(v.err) << v.err.Message();
    EXPECT_EQ(Dialed(v), c.want);
  } else {
    // Leaves Check alone, not the calling test, so the remaining rows still run.
    ASSERT_TRUE(v.err);
    EXPECT_NE(v.err.Message().find(c.want), std::string::npos) << v.err.Message();
  }
}

constexpr uint32_t kBlocked = tlv::TLVReplyErrBlacklist;
// Shared by several refusals, for destinations as well as next hops: no host, a failed lookup, the
// node as destination, an address off the allow list. The rows tell them apart by text.
constexpr uint32_t kRefused = tlv::TLVReplyErrNexthop;

TEST(Policy, BlockAndLoopHoldForEverySpellingOfAnAddress) {
  const Policy policy = MakePolicy("127.0.0.1", 10300, AddressList::Loopback());
  const Case cases[] = {
      {"blocked", Role::kDestination, "127.0.0.1:8080", kBlocked, "blacklist"},
      {"blocked, by name: its first address is loopback too", Role::kDestination, "localhost:8080",
       kBlocked, "([::1]:8080) is this machine"},
      {"blocked, leading zero", Role::kDestination, "127.0.0.1:08080", kBlocked, "blacklist"},
      {"blocked, mapped", Role::kDestination, "[::ffff:127.0.0.1]:8080", kBlocked, "blacklist"},
      {"blocked, second address of a name", Role::kDestination, "mixed.test:8080", kBlocked,
       "blacklist"},
      {"no host", Role::kDestination, ":8080", kRefused, "names no host"},
      {"unspecified v4", Role::kDestination, "0.0.0.0:8080", kRefused, "names no host"},
      {"unspecified v6", Role::kDestination, "[::]:8080", kRefused, "names no host"},
      {"unspecified mapped", Role::kDestination, "[::ffff:0.0.0.0]:8080", kRefused,
       "names no host"},
      {"the node", Role::kDestination, "127.0.0.1:10300", kRefused, "is this node"},
      {"the node, by name", Role::kDestination, "localhost:10300", kRefused, "is this node"},
      {"the node, mapped", Role::kDestination, "[::ffff:127.0.0.1]:10300", kRefused,
       "is this node"},
      {"the node, leading zeros", Role::kDestination, "127.0.0.1:0010300", kRefused,
       "is this node"},
      {"another loopback address is not the node", Role::kDestination, "127.0.0.2:10300", 0,
       "127.0.0.2:10300"},
      {"loopback", Role::kDestination, "127.0.0.1:9000", 0, "127.0.0.1:9000"},
      {"loopback v6", Role::kDestination, "[::1]:9000", 0, "[::1]:9000"},
      {"by name, every address in order", Role::kDestination, "localhost:9000", 0,
       "[::1]:9000,127.0.0.1:9000"},
      {"by name, the allowed addresses in order", Role::kDestination, "several.test:9000", 0,
       "127.0.0.3:9000,127.0.0.4:9000"},
      {"next hop by name, the allowed addresses in order", Role::kNextHop, "several.test:9000", 0,
       "127.0.0.3:9000,127.0.0.4:9000"},
      {"outside the allow list", Role::kDestination, "192.0.2.1:80", kRefused,
       "not in the allow list"},
      {"unknown name", Role::kDestination, "unknown.test:80", kRefused, "no such host"},
      {"the node as next hop", Role::kNextHop, "127.0.0.1:10300", 0, "127.0.0.1:10300"},
      {"the node as next hop, by name", Role::kNextHop, "localhost:10300", 0, "127.0.0.1:10300"},
      {"a blocked address is no next hop either", Role::kNextHop, "127.0.0.1:8080", kBlocked,
       "next hop 127.0.0.1:8080 is blocked: blacklist"},
      {"nor a name with a blocked address", Role::kNextHop, "mixed.test:8080", kBlocked,
       "next hop mixed.test:8080 (127.0.0.5:8080) is this machine, blocked at port 8080"},
      {"no host as next hop", Role::kNextHop, "0.0.0.0:10300", kRefused, "names no host"},
      {"next hop outside the allow list", Role::kNextHop, "192.0.2.1:80", kRefused,
       "next hop 192.0.2.1:80 is not in the allow list"},
  };
  for (const Case& c : cases) Check(policy, c);
}

TEST(Policy, TheNodeIsAlwaysANextHopButOnlyTheAllowListADestination) {
  const Policy policy = MakePolicy("127.0.0.1", 10300, List("192.0.2.0/24,127.0.0.1:9000"));
  const Case cases[] = {
      {"the node as next hop", Role::kNextHop, "127.0.0.1:10300", 0, "127.0.0.1:10300"},
      {"listed range", Role::kDestination, "192.0.2.200:443", 0, "192.0.2.200:443"},
      {"listed host:port", Role::kDestination, "127.0.0.1:9000", 0, "127.0.0.1:9000"},
      {"listed host, other port", Role::kDestination, "127.0.0.1:9001", kRefused,
       "not in the allow list"},
      {"loopback is not implied", Role::kDestination, "[::1]:9000", kRefused,
       "not in the allow list"},
      {"other next hop", Role::kNextHop, "127.0.0.2:10300", kRefused, "not in the allow list"},
  };
  for (const Case& c : cases) Check(policy, c);
}

// An address of this machine other than loopback, if it has one.
std::string SomeInterfaceAddress() {
  ifaddrs* list = nullptr;
  // A failure reads the same as having no such address: the caller skips its last checks.
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    // An interface can be listed without an address, so the null test must come before the family
    // is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    base::SockAddr addr;
    std::memcpy(&addr.ss, a->ifa_addr, sizeof(sockaddr_in));
    // The length has to be set along with the bytes, as the copy fills just the IPv4 part of the
    // larger storage.
    addr.len = sizeof(sockaddr_in);
    if (!IpOf(addr).IsLoopback()) found = addr.ToNetAddr().ip;
  }
  // Frees the whole list; the address found is already a string of its own.
  freeifaddrs(list);
  return found;
}

TEST(Policy, AWildcardNodeIsEveryLocalAddressWithItsPort) {
  // Everything is on the allow list and the default block entry is for port 8080, so a refusal at
  // port 10300 can come only from the check for the node itself.
  const Policy v4 = MakePolicy("0.0.0.0", 10300, List("0.0.0.0/0,::/0"));
  const Policy v6 = MakePolicy("::", 10300, List("0.0.0.0/0,::/0"));
  const Case v4_cases[] = {
      {"loopback", Role::kDestination, "127.0.0.9:10300", kRefused, "is this node"},
      {"other port", Role::kDestination, "127.0.0.1:10301", 0, "127.0.0.1:10301"},
      {"v6 loopback does not reach an IPv4 listener", Role::kDestination, "[::1]:10300", 0,
       "[::1]:10300"},
      {"remote", Role::kDestination, "192.0.2.1:10300", 0, "192.0.2.1:10300"},
  };
  for (const Case& c : v4_cases) Check(v4, c);
  const Case v6_cases[] = {
      {"v6 loopback", Role::kDestination, "[::1]:10300", kRefused, "is this node"},
      {"v4 loopback", Role::kDestination, "127.0.0.1:10300", kRefused, "is this node"},
      {"mapped", Role::kDestination, "[::ffff:127.0.0.1]:10300", kRefused, "is this node"},
  };
  for (const Case& c : v6_cases) Check(v6, c);
  const std::string local = SomeInterfaceAddress();
  // The fixed rows have run by now; what is skipped needs a real interface. The policies were made
  // without an interface function, so they must find this address on the machine themselves.
  if (local.empty()) GTEST_SKIP() << "no address besides loopback to check";
  Check(v4, {"interface address", Role::kDestination, local + ":10300", kRefused, "is this node"});
  Check(v4, {"interface address, other port", Role::kDestination, local + ":10301", 0,
             local + ":10301"});
}

// A service listening on a wildcard address answers on every address of
// this machine, so a block entry for one of them holds for all at its port.
TEST(Policy, ABlockedAddressOfThisMachineCoversAllOfThemAtItsPort) {
  // Fixed addresses give the same result on every machine. Loopback is not among them, yet the
  // rows expect it to count as this machine all the same.
  const InterfaceAddressesFunc interfaces = [] {
    return std::vector<Ip>{IpOf(IpAddr("192.0.2.7", 0)), IpOf(IpAddr("2001:db8::7", 0))};
  };
  const AddressList anywhere = List("0.0.0.0/0,::/0");
  const Policy loopback_port =
      MakePolicy("127.0.0.1", 10300, anywhere, "127.0.0.1:8080", interfaces);
  const Case cases[] = {
      {"another loopback address", Role::kDestination, "127.0.0.2:8080", kBlocked,
       "this machine, blocked at port 8080"},
      {"mapped loopback", Role::kDestination, "[::ffff:127.9.9.9]:8080", kBlocked, "blacklist"},
      {"the last loopback address", Role::kDestination, "127.255.255.254:8080", kBlocked,
       "blacklist"},
      {"IPv6 loopback", Role::kDestination, "[::1]:8080", kBlocked, "blacklist"},
      {"an interface's address", Role::kDestination, "192.0.2.7:8080", kBlocked, "blacklist"},
      {"an interface's IPv6 address", Role::kDestination, "[2001:db8::7]:8080", kBlocked,
       "blacklist"},
      {"a name with such an address", Role::kDestination, "localhost:8080", kBlocked, "blacklist"},
      {"another port", Role::kDestination, "127.0.0.2:8081", 0, "127.0.0.2:8081"},
      {"another machine", Role::kDestination, "192.0.2.8:8080", 0, "192.0.2.8:8080"},
      {"as a next hop too", Role::kNextHop, "127.0.0.2:8080", kBlocked,
       "next hop 127.0.0.2:8080 is this machine, blocked at port 8080"},
  };
  for (const Case& c : cases) Check(loopback_port, c);

  // An interface's address and a range holding loopback cover loopback; an
  // entry without port covers every port.
  const Policy interface_port =
      MakePolicy("127.0.0.1", 10300, anywhere, "192.0.2.7:53", interfaces);
  Check(interface_port, {"loopback, by the interface's entry", Role::kDestination, "127.0.0.1:53",
                         kBlocked, "blacklist"});
  Check(interface_port,
        {"loopback, other port", Role::kDestination, "127.0.0.1:54", 0, "127.0.0.1:54"});
  // A rule without a port has port 0, which fits any target port. The range is IPv4, yet it
  // overlaps loopback and so also blocks [::1]:443.
  const Policy range_any_port = MakePolicy("127.0.0.1", 10300, anywhere, "127.0.0.0/8", interfaces);
  Check(range_any_port,
        {"IPv6 loopback, any port", Role::kDestination, "[::1]:443", kBlocked, "blacklist"});
  Check(range_any_port, {"an interface's address, any port", Role::kDestination, "192.0.2.7:22",
                         kBlocked, "blacklist"});
  Check(range_any_port, {"another machine", Role::kDestination, "192.0.2.8:22", 0, "192.0.2.8:22"});
  // Whatever the lists say, the node is its own next hop.
  Check(range_any_port,
        {"the node as next hop", Role::kNextHop, "127.0.0.1:10300", 0, "127.0.0.1:10300"});
  Check(range_any_port,
        {"the node as next hop, by name", Role::kNextHop, "localhost:10300", 0, "127.0.0.1:10300"});
  // The port fits, but the entry covers no address of this machine, so it blocks nothing beyond
  // the address it names.
  const Policy remote_block =
      MakePolicy("127.0.0.1", 10300, anywhere, "198.51.100.9:80", interfaces);
  Check(remote_block, {"a remote entry covers no loopback", Role::kDestination, "127.0.0.1:80", 0,
                       "127.0.0.1:80"});
}

}  // namespace
}  // namespace speedup_node
