// A listener on the IPv6 wildcard address takes IPv4 connections too,
// whatever the system's default for new sockets says: the node counts
// every address of this machine at its port as itself, and a service of
// someone else's on 127.0.0.1 at that port would otherwise pass for it.
// Each case runs in a network namespace of the test's own, whose
// net.ipv6.bindv6only the test sets.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/tcp.h"
#include "tests/support/private_network.h"

namespace {

TEST(WildcardListener, TakesIpv4WhateverTheSystemDefault) {
  auto [net, why] = e2e::PrivateNetwork::Make();
  if (!net) GTEST_SKIP() << why;
  for (const char* v6only : {"1", "0"}) {
    SCOPED_TRACE(std::string("net.ipv6.bindv6only=") + v6only);
    net->Inside([&] {
      std::ofstream("/proc/sys/net/ipv6/bindv6only") << v6only;
      std::string set;
      std::ifstream("/proc/sys/net/ipv6/bindv6only") >> set;
      ASSERT_EQ(set, v6only);
      auto [listener, err] = base::TcpListener::Listen("[::]:0");
      ASSERT_FALSE(err) << err.Message();
      const std::string port = std::to_string(listener->Addr().port);
      // IPv4 clients reach the listener, and nobody else can take the
      // port's IPv4 side.
      auto [conn, derr] = base::DialTCP("127.0.0.1:" + port);
      ASSERT_FALSE(derr) << derr.Message();
      auto [accepted, aerr] = listener->Accept(base::Now() + std::chrono::seconds(5));
      EXPECT_FALSE(aerr) << aerr.Message();
      auto [squatter, serr] = base::TcpListener::Listen("127.0.0.1:" + port);
      EXPECT_TRUE(serr);
    });
  }
}

}  // namespace
