// Socket addresses for tests, from IP literals the test writes itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/address.h"

namespace base::testutil {

// `ip` (a literal) with `port`; a test failure when `ip` is no literal.
inline SockAddr IpAddr(const std::string& ip, uint16_t port) {
  SockAddr addr;
  EXPECT_TRUE(ParseIpLiteral(ip, port, addr)) << ip;
  return addr;
}

}  // namespace base::testutil
