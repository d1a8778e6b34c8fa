// Names looked up on the way to a dial: from the hosts file, and from a
// name server the test runs itself.
#include "base/resolver.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base
