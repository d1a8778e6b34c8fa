#include "base/stop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/tcp.h"
#include "base/testing/loopback.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The stop request cannot be taken back, so one test makes it, once, in
// this process: every kind of wait is started first, on threads of their
// own, without deadlines (or with long ones), and the one request must end
// them all at once.
TEST(StopRequest, EndsEveryWaitAndEveryLaterOperation) {
  ASSERT_FALSE(StopRequested());

  // Plain variables, not structured bindings: the threads below capture
  // them, which clang 14 does not allow for bindings.
  const auto listened = TcpListener::Listen("127.0.0.1:0");
  ASSERT_FALSE(listened.err) << listened.err.Message();
  TcpListener* ln = listened.value.get();
  const auto dialed = DialTCP(ln->Addr().String());
  ASSERT_FALSE(dialed.err) << dialed.err.Message();
  TcpConn* client = dialed.value.get();
  const auto accepted = ln->Accept(Now() + 5s);
  ASSERT_FALSE(accepted.err) << accepted.err.Message();
  TcpConn* server = accepted.value.get();

  testutil::SilentUdpPeer silent_name_server;
  DialOptions slow_lookup;
  slow_lookup.timeout = 30s;
  slow_lookup.resolve = ResolverUsing({silent_name_server.Address()});

  Error read_err, accept_err, lookup_err;
  std::thread reader([&] {
    uint8_t b[16];
    read_err = server->Read(b).err;
  });
  std::thread acceptor([&] { accept_err = ln->Accept().err; });
  std::thread looker([&] { lookup_err = DialTCP("silent.probe.test:80", slow_lookup).err; });
  std::this_thread::sleep_for(100ms);  // let them wait; the test holds either way

  const auto t0 = Steady::now();
  RequestStop();
  RequestStop();  // a second request changes nothing
  reader.join();
  acceptor.join();
  looker.join();
  EXPECT_LT(Steady::now() - t0, 1s);

  EXPECT_TRUE(StopRequested());
  for (const Error* wait_err : {&read_err, &accept_err, &lookup_err}) {
    EXPECT_TRUE(wait_err->Is(ErrInterrupted)) << wait_err->Message();
    EXPECT_NE(wait_err->Message().find("operation interrupted"), std::string::npos)
        << wait_err->Message();
  }
  EXPECT_EQ(lookup_err.Message(), "dial tcp: lookup silent.probe.test: operation interrupted");

  // Operations started later fail at once, also when they would not wait:
  // here a byte is waiting to be read.
  ASSERT_EQ(send(client->fd(), "x", 1, MSG_NOSIGNAL), 1);
  uint8_t b[1];
  EXPECT_TRUE(server->Read(b).err.Is(ErrInterrupted));
  EXPECT_TRUE(client->Write(b).err.Is(ErrInterrupted));
  EXPECT_TRUE(DialTCP(ln->Addr().String()).err.Is(ErrInterrupted));
}

}  // namespace
}  // namespace base
