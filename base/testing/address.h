// Socket addresses and names for tests, from IP literals the test writes
// itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/address.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/resolver.h"
#include "base/result.h"

namespace base::testutil {

// `ip` (a literal) with `port`; a test failure when `ip` is no literal.
inline SockAddr IpAddr(const std::string& ip, uint16_t port) {
  const std::optional<SockAddr> addr = ParseIpLiteral(ip, port);
  EXPECT_TRUE(addr) << ip;
  return addr.value_or(SockAddr{});
}

// A resolver without a name server: each of `names` has its IP literals,
// in this order; any other name fails as an unknown name does.
inline ResolveFunc FakeResolver(const std::map<std::string, std::vector<std::string>>& names) {
  std::map<std::string, std::vector<SockAddr>> table;
  for (const auto& [name, ips] : names) {
    std::vector<SockAddr>& addrs = table[name];
    for (const std::string& ip : ips) addrs.push_back(IpAddr(ip, 0));
  }
  return [table = std::move(table)](const std::string& host,
                                    MonoTime) -> Result<std::vector<SockAddr>> {
    const auto it = table.find(host);
    if (it == table.end()) return {{}, Errorf("lookup %s: no such host", host)};
    return {it->second, Error()};
  };
}

}  // namespace base::testutil
