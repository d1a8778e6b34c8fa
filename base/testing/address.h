// Socket addresses for tests, from IP literals the test writes itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/address.h"

namespace base::testutil {

// `ip` (a literal) with `port`; a test failure when `ip` is no literal.
inline SockAddr IpAddr(const std::string& ip, uint16_t port) {
  const std::optional<SockAddr> addr = ParseIpLiteral(ip, port);
  EXPECT_TRUE(addr) << ip;
  return addr.value_or(SockAddr{});
}

}  // namespace base::testutil
