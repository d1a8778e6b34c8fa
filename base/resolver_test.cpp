// Names looked up on the way to a dial: from the hosts file, and from a
// name server the test runs itself.
#include "base/resolver.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "base/tcp.h"
#include "base/testing/name_server.h"
#include "base/testing/tcp_pair.h"

namespace base {
namespace {

using testutil::MustListen;

TEST(TcpDialTest, NamesFromTheHostsFile) {
  auto ln = MustListen();
  auto [conn, err] = DialTCP("localhost:" + std::to_string(ln->Addr().port));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(conn->RemoteAddr().port, ln->Addr().port);
}

TEST(TcpDialTest, NamesFromTheNameServerTriedInOrder) {
  // The first address refuses (nothing listens on 127.0.0.2), the second
  // one takes the connection.
  auto ln = MustListen();
  testutil::TestNameServer dns(
      {{"two.probe.test", {testutil::TestNameServer::Reply::kAnswer, {"127.0.0.2", "127.0.0.1"}}}});
  DialOptions opts;
  opts.resolve = ResolverUsing({dns.Address()});
  auto [conn, err] = DialTCP("two.probe.test:" + std::to_string(ln->Addr().port), opts);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(conn->RemoteAddr().String(), ln->Addr().String());
}

TEST(TcpDialTest, NoDescriptorForTheLookupIsThisHostsFaultNotTheServers) {
  testutil::TestNameServer dns(
      {{"one.probe.test", {testutil::TestNameServer::Reply::kAnswer, {"127.0.0.1"}}}});
  const ResolveFunc resolve = ResolverUsing({dns.Address()});
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 3;  // only the standard descriptors' numbers: no room for a socket
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  auto [addrs, err] = resolve("one.probe.test", MonoNow() + std::chrono::seconds(10));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(err.Message(), "lookup one.probe.test: socket: too many open files");
  EXPECT_TRUE(addrs.empty());
}

}  // namespace
}  // namespace base
