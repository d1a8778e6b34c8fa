#include "tool/speedup_node/policy.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/testing/address.h"
#include "tlv/tlv.h"

namespace speedup_node {
namespace {

base::SockAddr Addr(const std::string& ip, uint16_t port) {
  return base::testutil::IpAddr(ip, port);
}

// "localhost" has both loopback addresses (IPv6 first, as many systems
// order them); "mixed.test" has an allowed address first and a blocked one
// second.
base::Result<std::vector<base::SockAddr>> FakeResolve(const std::string& host, base::MonoTime) {
  if (host == "localhost") return {{Addr("::1", 0), Addr("127.0.0.1", 0)}, base::Error()};
  if (host == "mixed.test") return {{Addr("127.0.0.5", 0), Addr("127.0.0.1", 0)}, base::Error()};
  return {{}, base::Errorf("lookup %s: no such host", host)};
}

AddressList List(const std::string& text) {
  auto [list, err] =
      AddressList::Parse(text, FakeResolve, base::MonoNow() + std::chrono::seconds(1));
  EXPECT_FALSE(err) << err.Message();
  return list;
}

Policy MakePolicy(const std::string& self, uint16_t port, AddressList allow) {
  PolicySettings settings;
  settings.allow = std::move(allow);
  settings.block = List("127.0.0.1:8080");
  settings.self = Addr(self, port);
  settings.resolve = FakeResolve;
  return Policy(std::move(settings));
}

using Role = Policy::Role;

struct Case {
  const char* name;
  Role role;
  std::string target;
  uint32_t code;     // 0: allowed
  std::string want;  // the address dialed, or a part of the refusal
};

void Check(const Policy& policy, const Case& c) {
  SCOPED_TRACE(std::string(c.name) + ": " + c.target);
  const Policy::Verdict v = policy.Check(c.target, c.role);
  EXPECT_EQ(v.code, c.code) << v.err.Message();
  if (c.code == 0) {
    EXPECT_FALSE(v.err) << v.err.Message();
    EXPECT_EQ(v.addr.ToNetAddr().String(), c.want);
  } else {
    ASSERT_TRUE(v.err);
    EXPECT_NE(v.err.Message().find(c.want), std::string::npos) << v.err.Message();
  }
}

constexpr uint32_t kBlocked = tlv::TLVReplyErrBlacklist;
constexpr uint32_t kRefused = tlv::TLVReplyErrNexthop;

TEST(Policy, BlockAndLoopHoldForEverySpellingOfAnAddress) {
  const Policy policy = MakePolicy("127.0.0.1", 10300, AddressList::Loopback());
  const Case cases[] = {
      {"blocked", Role::kDestination, "127.0.0.1:8080", kBlocked, "blacklist"},
      {"blocked, by name", Role::kDestination, "localhost:8080", kBlocked, "(127.0.0.1:8080)"},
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
      {"by name, first address", Role::kDestination, "localhost:9000", 0, "[::1]:9000"},
      {"outside the allow list", Role::kDestination, "192.0.2.1:80", kRefused,
       "not in the allow list"},
      {"unknown name", Role::kDestination, "unknown.test:80", kRefused, "no such host"},
      {"the node as next hop", Role::kNextHop, "127.0.0.1:10300", 0, "127.0.0.1:10300"},
      {"the node as next hop, by name", Role::kNextHop, "localhost:10300", 0, "127.0.0.1:10300"},
      {"a blocked destination may be a hop", Role::kNextHop, "127.0.0.1:8080", 0, "127.0.0.1:8080"},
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
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    base::SockAddr addr;
    std::memcpy(&addr.ss, a->ifa_addr, sizeof(sockaddr_in));
    addr.len = sizeof(sockaddr_in);
    if (!IpOf(addr).IsLoopback()) found = addr.ToNetAddr().ip;
  }
  freeifaddrs(list);
  return found;
}

TEST(Policy, AWildcardNodeIsEveryLocalAddressWithItsPort) {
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
  if (local.empty()) GTEST_SKIP() << "no address besides loopback to check";
  Check(v4, {"interface address", Role::kDestination, local + ":10300", kRefused, "is this node"});
  Check(v4, {"interface address, other port", Role::kDestination, local + ":10301", 0,
             local + ":10301"});
}

}  // namespace
}  // namespace speedup_node
