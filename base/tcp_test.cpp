#include "base/tcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd_wait.h"
#include "base/poller.h"
#include "base/stop.h"
#include "base/testing/address.h"
#include "base/testing/bytes.h"
#include "base/testing/loopback.h"
#include "base/testing/name_server.h"
#include "base/testing/tcp_pair.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

using testutil::Bytes;
using testutil::ClosedAddress;
using testutil::ConnectedPair;
using testutil::CountOpenFds;
using testutil::MustListen;
using testutil::TcpPair;

int64_t MillisSince(Steady::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count();
}

// A port where nothing listens once the listener is gone.
uint16_t FreePort() {
  return MustListen()->Addr().port;
}

std::string Between(const Conn& c) {
  return c.LocalAddr().String() + "->" + c.RemoteAddr().String();
}

TEST(TcpDialTest, EchoOverLoopback) {
  auto ln = MustListen();
  // The connection waits in the listen queue until the echo thread takes it.
  auto dialed = DialTCP(ln->Addr().String());
  ASSERT_FALSE(dialed.err) << dialed.err.Message();
  TcpConn& conn = *dialed.value;
  EXPECT_EQ(conn.RemoteAddr().String(), ln->Addr().String());
  EXPECT_EQ(conn.LocalAddr().ip, "127.0.0.1");
  EXPECT_NE(conn.LocalAddr().port, 0);
  ASSERT_FALSE(conn.SetDeadline(Now() + 10s));

  std::thread echo([&ln] {
    auto [peer, err] = ln->Accept(Now() + 10s);
    if (err) return;
    EXPECT_FALSE(peer->SetDeadline(Now() + 10s));
    std::vector<uint8_t> buf(64 << 10);
    for (;;) {
      IoResult r = peer->Read(buf);
      if (r.err) break;
      if (peer->Write(std::span(buf).first(r.n)).err) break;
    }
    EXPECT_FALSE(peer->Close());
  });

  // Larger than the socket buffers, so both sides go through their waits.
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
  std::string got;
  std::thread reader([&conn, &got] { EXPECT_FALSE(ReadAll(conn, got).err); });
  IoResult w = WriteString(conn, data);
  EXPECT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.n, data.size());
  EXPECT_FALSE(conn.CloseWrite());
  reader.join();
  echo.join();
  EXPECT_TRUE(got == data) << "echoed " << got.size() << " of " << data.size() << " bytes";

  // The echo side closed after our CloseWrite: end of stream, not an error text.
  uint8_t b[1];
  EXPECT_TRUE(conn.Read(b).err.Is(ErrEOF));
}

// Every way of dialing leaves the same options on the connection: polled,
// waiting in the kernel, and the event loops' start and finish.
TEST(TcpDialTest, SetsNoDelayAndKeepAlive) {
  auto ln = MustListen();
  const std::string addr = ln->Addr().String();
  const SockAddr sock_addr = testutil::IpAddr("127.0.0.1", ln->Addr().port);
  DialOptions other;
  other.no_delay = false;
  other.keep_alive = std::chrono::seconds(42);
  for (const char* way : {"polled", "in the kernel", "started and finished"}) {
    for (const DialOptions& opts : {DialOptions{}, other}) {
      SCOPED_TRACE(std::string(way) + (opts.no_delay ? ", defaults" : ", others"));
      std::unique_ptr<TcpConn> conn;
      std::thread dialer([&] {
        if (way[0] == 'i') StopSignalsReachThisThread();
        if (way[0] == 's') {
          auto [c, err] = StartDial(sock_addr, opts);
          ASSERT_FALSE(err) << err.Message();
          ASSERT_EQ(WaitFd(c->fd(), POLLOUT, MonoNow() + 5s).outcome, WaitOutcome::kReady);
          ASSERT_FALSE(FinishDial(*c));
          conn = std::move(c);
        } else {
          auto [c, err] = DialTCP(addr, opts);
          ASSERT_FALSE(err) << err.Message();
          conn = std::move(c);
        }
      });
      dialer.join();
      ASSERT_TRUE(conn);
      auto get = [&](int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        getsockopt(conn->fd(), level, name, &v, &len);
        return v;
      };
      EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY) != 0, opts.no_delay);
      EXPECT_NE(get(SOL_SOCKET, SO_KEEPALIVE), 0);
      EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), opts.keep_alive.count());
      EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), opts.keep_alive.count());
      EXPECT_NE(fcntl(conn->fd(), F_GETFD) & FD_CLOEXEC, 0);
      auto [accepted, aerr] = ln->Accept(Now() + 5s);
      EXPECT_FALSE(aerr) << aerr.Message();
    }
  }
}

// Addresses checked by the caller: tried in order, nothing looked up.
TEST(TcpDialTest, GivenAddressesTriedInOrder) {
  auto ln = MustListen();
  const uint16_t port = ln->Addr().port;
  const uint16_t free_port = FreePort();
  const SockAddr open = testutil::IpAddr("127.0.0.1", port);
  const SockAddr refusing = testutil::IpAddr("127.0.0.2", port);  // nothing listens there
  const SockAddr also_refusing = testutil::IpAddr("127.0.0.1", free_port);
  struct Case {
    const char* name;
    std::vector<SockAddr> addrs;
    std::string want;  // the address reached, or the error
  };
  const Case cases[] = {
      {"first takes it", {open, refusing}, ln->Addr().String()},
      {"second takes it", {refusing, open}, ln->Addr().String()},
      {"none takes it: the first one's error",
       {refusing, also_refusing},
       "dial tcp 127.0.0.2:" + std::to_string(port) + ": connect: connection refused"},
      {"no address", {}, "dial tcp: no address to dial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [conn, err] = DialTCPAddrs(c.addrs);
    if (conn) {
      EXPECT_EQ(conn->RemoteAddr().String(), c.want);
      auto [accepted, aerr] = ln->Accept(Now() + 5s);
      EXPECT_FALSE(aerr) << aerr.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

TEST(TcpDialTest, FailuresGiveTheirTextAndLeakNothing) {
  const std::string refused = ClosedAddress();
  testutil::TestNameServer dns({});
  // Never answered: the resolver waits until the limit.
  testutil::SilentUdpPeer silent;
  const std::string silent_server = silent.Address();
  // Where no name server listens: the query is refused at once.
  const std::string closed_server = [] { return testutil::SilentUdpPeer().Address(); }();

  struct Case {
    std::string address;
    std::vector<std::string> servers;
    std::chrono::milliseconds limit;
    std::string want;
    bool timeout;
  };
  const Case cases[] = {
      {refused, {}, 3000ms, "dial tcp " + refused + ": connect: connection refused", false},
      {"127.0.0.1", {}, 3000ms, "dial tcp: address 127.0.0.1: missing port in address", false},
      {"::1:80", {}, 3000ms, "dial tcp: address ::1:80: too many colons in address", false},
      {"127.0.0.1:65536", {}, 3000ms, "dial tcp: address 65536: invalid port", false},
      {"127.0.0.1:http", {}, 3000ms, "dial tcp: lookup tcp/http: unknown port", false},
      // The C parsers would stop at the NUL and dial 127.0.0.1.
      {std::string("127.0.0.1\0x:", 12) + refused.substr(refused.rfind(':') + 1),
       {dns.Address()},
       3000ms,
       std::string("dial tcp: lookup 127.0.0.1\0x: no such host", 42),
       false},
      {"nosuch.invalid:80",
       {dns.Address()},
       3000ms,
       "dial tcp: lookup nosuch.invalid: no such host",
       false},
      {"refused.probe.test:80",
       {closed_server},
       3000ms,
       "dial tcp: lookup refused.probe.test: connection refused",
       false},
      {"silent.probe.test:80",
       {silent_server},
       300ms,
       "dial tcp: lookup silent.probe.test: i/o timeout",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    DialOptions opts;
    opts.timeout = c.limit;
    opts.resolve = ResolverUsing(c.servers);
    const int fds = CountOpenFds();
    const auto t0 = Steady::now();
    auto [conn, err] = DialTCP(c.address, opts);
    const int64_t ms = MillisSince(t0);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(err.Is(ErrDeadlineExceeded), c.timeout);
    if (c.timeout) {
      EXPECT_GE(ms, c.limit.count() - 5);
      EXPECT_LT(ms, c.limit.count() + 1000);
    } else {
      EXPECT_LT(ms, 1000);
    }
    EXPECT_EQ(CountOpenFds(), fds);
  }
}

// The loop's dial: started without waiting, its end reported by a poller,
// judged by FinishDial with the texts DialTCP gives.
TEST(TcpDialTest, StartedDialEndsThroughThePoller) {
  auto ln = MustListen();
  const uint16_t port = ln->Addr().port;
  const uint16_t free_port = FreePort();
  struct Case {
    const char* name;
    SockAddr addr;
    std::string want_err;  // empty: connected
  };
  const Case cases[] = {
      {"listening", testutil::IpAddr("127.0.0.1", port), ""},
      {"refused", testutil::IpAddr("127.0.0.1", free_port),
       "dial tcp 127.0.0.1:" + std::to_string(free_port) + ": connect: connection refused"},
  };
  auto [poller, perr] = Poller::New();
  ASSERT_FALSE(perr) << perr.Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fds = CountOpenFds();
    {
      auto [conn, err] = StartDial(c.addr);
      ASSERT_FALSE(err) << err.Message();
      ASSERT_FALSE(poller->Add(*conn, Poller::kWrite, 7));
      std::array<Poller::Event, 4> events;
      const Poller::WaitResult w = poller->Wait(MonoNow() + 5s, events);
      ASSERT_EQ(w.count, 1u);
      EXPECT_EQ(events[0].tag, 7u);
      const Error done = FinishDial(*conn);
      EXPECT_EQ(done.Message(), c.want_err);
      if (!done) {
        EXPECT_EQ(conn->RemoteAddr().String(), ln->Addr().String());
        auto [accepted, aerr] = ln->Accept(Now() + 5s);
        ASSERT_FALSE(aerr) << aerr.Message();
        EXPECT_FALSE(conn->Write(Bytes("hi")).err);
        std::array<uint8_t, 2> got{};
        EXPECT_FALSE(ReadFull(*accepted, got).err);
      }
      poller->Forget(*conn);
    }
    EXPECT_EQ(CountOpenFds(), fds);
  }
  const SockAddr any = testutil::IpAddr("127.0.0.1", port);
  EXPECT_EQ(DialTimedOut(any).Message(), "dial tcp " + ln->Addr().String() + ": i/o timeout");
  EXPECT_TRUE(DialTimedOut(any).Is(ErrDeadlineExceeded));
}

TEST(TcpDialTest, IPv6Loopback) {
  auto [ln, lerr] = TcpListener::Listen("[::1]:0");
  if (lerr) GTEST_SKIP() << "no IPv6 loopback here: " << lerr.Message();
  const uint16_t port = ln->Addr().port;
  EXPECT_EQ(ln->Addr().String(), "[::1]:" + std::to_string(port));
  auto [conn, err] = DialTCP("[::1]:" + std::to_string(port));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(conn->RemoteAddr().String(), "[::1]:" + std::to_string(port));
  auto [peer, aerr] = ln->Accept(Now() + 5s);
  ASSERT_FALSE(aerr) << aerr.Message();
  auto msg = Bytes("ping");
  ASSERT_FALSE(conn->Write(msg).err);
  std::vector<uint8_t> got(4);
  EXPECT_FALSE(ReadFull(*peer, got).err);
  EXPECT_EQ(got, Bytes("ping"));
}

// The tests below run on an established loopback pair.

// Polled, or waiting inside recv where the stop's signal would reach the
// reading thread (bounded by a receive timeout set from the deadline): the
// deadline ends the wait the same way, and bytes that come during it are read.
TEST(TcpConnTest, ReadDeadline) {
  for (bool in_kernel : {false, true}) {
    SCOPED_TRACE(in_kernel ? "waiting in the kernel" : "polled");
    std::thread reader([in_kernel] {
      if (in_kernel) StopSignalsReachThisThread();
      TcpPair p = ConnectedPair();
      ASSERT_TRUE(p.client && p.server);
      TcpConn& c = *p.client;
      const std::string want = "read tcp " + Between(c) + ": i/o timeout";
      uint8_t b[8];

      ASSERT_FALSE(c.SetReadDeadline(Now() + 100ms));
      auto t0 = Steady::now();
      IoResult r = c.Read(b);
      EXPECT_GE(MillisSince(t0), 95);
      EXPECT_LT(MillisSince(t0), 2000);
      EXPECT_EQ(r.err.Message(), want);
      EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded));

      // A passed deadline fails even with data waiting.
      auto x = Bytes("x");
      ASSERT_FALSE(p.server->Write(x).err);
      EXPECT_TRUE(c.Read(b).err.Is(ErrDeadlineExceeded));

      // Clearing it lets the waiting byte through.
      ASSERT_FALSE(c.SetReadDeadline(Time{}));
      r = c.Read(b);
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.n, 1u);

      // SetDeadline covers reads too, and a later deadline replaces an earlier one.
      ASSERT_FALSE(c.SetDeadline(Now() + 50ms));
      EXPECT_TRUE(c.Read(b).err.Is(ErrDeadlineExceeded));
      ASSERT_FALSE(c.SetDeadline(Now() + 5s));
      ASSERT_FALSE(p.server->Write(x).err);
      EXPECT_FALSE(c.Read(b).err);

      // Bytes that come while the read waits end the wait; the one after
      // them waits again and still ends at the deadline.
      std::thread late([&p, &x] {
        std::this_thread::sleep_for(50ms);
        (void)p.server->Write(x);
      });
      ASSERT_FALSE(c.SetReadDeadline(Now() + 300ms));
      r = c.Read(b);
      late.join();
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.n, 1u);
      r = c.Read(b);
      EXPECT_EQ(r.err.Message(), want);
    });
    reader.join();
  }
}

TEST(TcpConnTest, WriteDeadlineWhenThePeerDoesNotRead) {
  TcpPair p = ConnectedPair();
  ASSERT_TRUE(p.client && p.server);
  TcpConn& c = *p.client;
  // A small send buffer fills quickly. (The receiver's is left alone:
  // shrinking it on a live connection can stall the window for seconds.)
  int small = 4096;
  setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  std::vector<uint8_t> data(8 << 20, 'a');
  ASSERT_FALSE(c.SetWriteDeadline(Now() + 200ms));
  auto t0 = Steady::now();
  const IoResult stuck = c.Write(data);
  EXPECT_GE(MillisSince(t0), 195);
  EXPECT_LT(MillisSince(t0), 2000);
  EXPECT_EQ(stuck.err.Message(), "write tcp " + Between(c) + ": i/o timeout");
  EXPECT_TRUE(stuck.err.Is(ErrDeadlineExceeded));
  EXPECT_GT(stuck.n, 0u);
  EXPECT_LT(stuck.n, data.size());

  // With the deadline cleared and the peer reading, a write goes through,
  // and the peer sees exactly the bytes both writes reported.
  ASSERT_FALSE(c.SetWriteDeadline(Time{}));
  size_t drained = 0;
  std::thread drain([&p, &drained] {
    EXPECT_FALSE(p.server->SetReadDeadline(Now() + 10s));
    std::vector<uint8_t> buf(64 << 10);
    for (;;) {
      IoResult r = p.server->Read(buf);
      drained += r.n;
      if (r.err) break;
    }
    // Also ends a writer that would otherwise wait for ever if this failed.
    EXPECT_FALSE(p.server->CloseReset());
  });
  std::vector<uint8_t> more(1 << 20, 'b');
  const IoResult r = c.Write(more);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.n, more.size());
  ASSERT_FALSE(c.CloseWrite());
  drain.join();
  EXPECT_EQ(drained, stuck.n + more.size());
}

TEST(TcpConnTest, ResetByPeer) {
  TcpPair p = ConnectedPair();
  ASSERT_TRUE(p.client && p.server);
  TcpConn& c = *p.client;
  ASSERT_FALSE(p.server->CloseReset());
  uint8_t b[8];
  ASSERT_FALSE(c.SetReadDeadline(Now() + 5s));
  IoResult r = c.Read(b);
  EXPECT_EQ(r.err.Message(), "read tcp " + Between(c) + ": connection reset by peer");
  EXPECT_FALSE(r.err.Is(ErrEOF));
  auto x = Bytes("x");
  r = c.Write(x);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.err.Message().rfind("write tcp " + Between(c) + ": ", 0), 0u) << r.err.Message();
}

TEST(TcpConnTest, WriteAfterPeerClosedIsAnErrorNotASignal) {
  // With the default action a SIGPIPE would end this test process.
  std::signal(SIGPIPE, SIG_DFL);
  TcpPair p = ConnectedPair();
  ASSERT_TRUE(p.client && p.server);
  TcpConn& c = *p.client;
  ASSERT_FALSE(p.server->Close());
  // The first write may still be taken; the peer's reset makes a later one fail.
  auto chunk = Bytes("payload");
  Error err;
  for (int i = 0; i < 50 && !err; ++i) {
    err = c.Write(chunk).err;
    if (!err) std::this_thread::sleep_for(10ms);
  }
  const std::string prefix = "write tcp " + Between(c) + ": ";
  EXPECT_TRUE(err.Message() == prefix + "broken pipe" ||
              err.Message() == prefix + "connection reset by peer")
      << err.Message();
}

TEST(TcpConnTest, PeerCloseWriteIsEndOfStream) {
  TcpPair p = ConnectedPair();
  ASSERT_TRUE(p.client && p.server);
  auto hello = Bytes("hello");
  ASSERT_FALSE(p.server->Write(hello).err);
  ASSERT_FALSE(p.server->CloseWrite());
  ASSERT_FALSE(p.client->SetReadDeadline(Now() + 5s));
  std::string got;
  IoResult r = ReadAll(*p.client, got);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(got, "hello");
  uint8_t b[1];
  r = p.client->Read(b);
  EXPECT_TRUE(r.err.Is(ErrEOF));
  EXPECT_EQ(r.n, 0u);
  // The other direction still works after the half close.
  auto back = Bytes("back");
  EXPECT_FALSE(p.client->Write(back).err);
  std::vector<uint8_t> buf(4);
  EXPECT_FALSE(ReadFull(*p.server, buf).err);
  EXPECT_EQ(buf, Bytes("back"));
}

// With read-ahead, a short read takes what the kernel holds and keeps the
// rest for the reads after it: whatever the sizes asked for, the bytes come
// out whole and in order, and reads of at least the read-ahead go straight
// to the kernel.
TEST(TcpConnTest, ReadAheadKeepsEveryByteInOrder) {
  const struct {
    const char* name;
    std::vector<size_t> sizes;  // asked for in turn, over and over
  } cases[] = {
      {"a header, then its body", {6, 23, 4096}},
      {"one byte at a time", {1}},
      {"shorter and longer than the read-ahead", {5, 40, 7, 64, 3}},
  };
  std::string sent;
  for (int i = 0; i < 3000; ++i) sent += static_cast<char>(i * 7 % 251);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialOptions opts;
    opts.read_ahead = 32;
    auto [client, server] = ConnectedPair(opts);
    ASSERT_FALSE(client->SetDeadline(Now() + 10s));
    ASSERT_FALSE(WriteString(*server, sent).err);
    ASSERT_FALSE(server->CloseWrite());

    std::string got;
    std::vector<uint8_t> buf(4096);
    for (size_t k = 0;; ++k) {
      const size_t size = c.sizes[k % c.sizes.size()];
      const IoResult r = client->Read(std::span(buf).first(size));
      ASSERT_LE(r.n, size);
      got.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err) {
        EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Message();
        break;
      }
    }
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
    EXPECT_EQ(client->Buffered(), 0u);
  }
}

// Where the stop request's signal reaches the dialing thread the connect
// blocks in the kernel, bounded by a send timeout; its outcomes read as
// those of the polled connect.
TEST(TcpDialTest, BlockingConnectGivesTheSameOutcomes) {
  auto ln = MustListen();
  const std::string refused = "127.0.0.1:" + std::to_string(FreePort());
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking" : "polled");
    std::string dialed, failure;
    std::thread dialer([&] {
      if (blocking) StopSignalsReachThisThread();
      auto [conn, err] = DialTCP(ln->Addr().String());
      if (conn) dialed = conn->RemoteAddr().String();
      auto [none, rerr] = DialTCP(refused);
      failure = rerr.Message();
    });
    dialer.join();
    EXPECT_EQ(dialed, ln->Addr().String());
    EXPECT_EQ(failure, "dial tcp " + refused + ": connect: connection refused");
    auto [accepted, aerr] = ln->Accept(Now() + 5s);
    EXPECT_FALSE(aerr) << aerr.Message();
  }
}

TEST(TcpConnTest, OperationsAfterCloseAreErrClosed) {
  TcpPair p = ConnectedPair();
  ASSERT_TRUE(p.client);
  TcpConn& c = *p.client;
  const std::string between = Between(c);
  ASSERT_FALSE(c.Close());
  EXPECT_EQ(c.fd(), -1);
  uint8_t b[4] = {};
  IoResult r = c.Read(b);
  EXPECT_EQ(r.err.Message(), "read tcp " + between + ": use of closed network connection");
  EXPECT_TRUE(r.err.Is(ErrClosed));
  r = c.Write(b);
  EXPECT_EQ(r.err.Message(), "write tcp " + between + ": use of closed network connection");
  EXPECT_TRUE(r.err.Is(ErrClosed));
  const Error errs[] = {c.Close(),
                        c.CloseWrite(),
                        c.CloseReset(),
                        c.SetDeadline(Now()),
                        c.SetReadDeadline(Now()),
                        c.SetWriteDeadline(Now())};
  for (const Error& e : errs) EXPECT_TRUE(e.Is(ErrClosed)) << e.Message();
  // The addresses stay readable for log lines after the close.
  EXPECT_EQ(Between(c), between);
}

// The local address is asked of the kernel once, by whichever thread comes
// first; threads that ask meanwhile get the same answer, never a blank one.
TEST(TcpConnTest, LocalAddrAskedByManyThreadsAtOnce) {
  for (int round = 0; round < 20; ++round) {
    TcpPair p = ConnectedPair();
    ASSERT_TRUE(p.client && p.server);
    const std::string want = p.server->RemoteAddr().String();
    constexpr int kThreads = 8;
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> askers;
    for (int i = 0; i < kThreads; ++i) {
      askers.emplace_back([&, i] { got[i] = p.client->LocalAddr().String(); });
    }
    for (std::thread& t : askers) t.join();
    for (const std::string& g : got) EXPECT_EQ(g, want);
  }
}

TEST(TcpConnTest, DestructorClosesTheSocket) {
  const int before = CountOpenFds();
  {
    TcpPair p = ConnectedPair();
    ASSERT_TRUE(p.client && p.server);
    EXPECT_EQ(CountOpenFds(), before + 2);
  }
  EXPECT_EQ(CountOpenFds(), before);
}

TEST(TcpListenerTest, AcceptDeadlineCloseAndBusyPort) {
  auto ln = MustListen();
  const std::string where = ln->Addr().String();

  auto [none, err] = ln->Accept(Now() + 50ms);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(err.Message(), "accept tcp " + where + ": i/o timeout");
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded));

  auto [second, berr] = TcpListener::Listen(where);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(berr.Message(), "listen tcp " + where + ": bind: address already in use");

  ASSERT_FALSE(ln->Close());
  auto [gone, cerr] = ln->Accept();
  EXPECT_TRUE(cerr.Is(ErrClosed)) << cerr.Message();
  EXPECT_TRUE(ln->Close().Is(ErrClosed));
}

// A client that resets before its connection is taken from the queue: the
// kernel no longer knows the peer by then, but accept did.
TEST(TcpListenerTest, AcceptKnowsAPeerThatHasAlreadyReset) {
  auto ln = MustListen();
  auto [c, derr] = DialTCP(ln->Addr().String());
  ASSERT_FALSE(derr) << derr.Message();
  const NetAddr client = c->LocalAddr();
  ASSERT_FALSE(c->CloseReset());
  auto [s, aerr] = ln->Accept(Now() + 5s);
  ASSERT_FALSE(aerr) << aerr.Message();
  EXPECT_EQ(s->RemoteAddr().String(), client.String());
  // The reset did arrive first: the kernel has forgotten the peer.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_NE(getpeername(s->fd(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
}

// Small writes leave at once on the accepting side too, whichever way the
// connection was taken and on either family.
TEST(TcpListenerTest, AcceptedConnectionsSendSmallWritesAtOnce) {
  for (const char* listen : {"127.0.0.1:0", "[::1]:0"}) {
    for (const bool now : {false, true}) {
      SCOPED_TRACE(std::string(listen) + (now ? " AcceptNow" : " Accept"));
      auto [ln, lerr] = TcpListener::Listen(listen);
      if (lerr) continue;  // no IPv6 loopback here
      auto [c, derr] = DialTCP(ln->Addr().String());
      ASSERT_FALSE(derr) << derr.Message();
      std::unique_ptr<TcpConn> s;
      if (now) {
        ASSERT_EQ(WaitFd(ln->fd(), POLLIN, MonoNow() + 5s).outcome, WaitOutcome::kReady);
        auto [taken, aerr] = ln->AcceptNow();
        ASSERT_FALSE(aerr) << aerr.Message();
        s = std::move(taken);
      } else {
        auto [taken, aerr] = ln->Accept(Now() + 5s);
        ASSERT_FALSE(aerr) << aerr.Message();
        s = std::move(taken);
      }
      int v = -1;
      socklen_t len = sizeof v;
      ASSERT_EQ(getsockopt(s->fd(), IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
      EXPECT_NE(v, 0);
    }
  }
}

// Stopping a server must not wait for a poll interval: Shutdown wakes an
// Accept that waits without a deadline, and every later Accept fails too.
TEST(TcpListenerTest, ShutdownWakesAWaitingAccept) {
  auto ln = MustListen();
  Error err;
  std::thread waiter([&] { err = ln->Accept().err; });
  std::this_thread::sleep_for(50ms);  // let it wait; the test holds either way
  const auto t0 = Steady::now();
  ln->Shutdown();
  waiter.join();
  EXPECT_LT(MillisSince(t0), 1000);
  EXPECT_TRUE(err.Is(ErrClosed)) << err.Message();
  // A connection that arrives afterwards is not handed out.
  auto [c, derr] = DialTCP(ln->Addr().String());
  ASSERT_FALSE(derr) << derr.Message();
  EXPECT_TRUE(ln->Accept(Now() + 1s).err.Is(ErrClosed));
}

// CloseRead is how one side of a relay wakes the other: a Read waiting
// without a deadline on another thread ends at once, and the peer is told
// nothing (it can still send, and reads no end of stream).
TEST(TcpConnTest, CloseReadWakesAWaitingReadWithoutTellingThePeer) {
  TcpPair p = ConnectedPair();
  Error err;
  std::thread reader([&] {
    uint8_t b[16];
    err = p.server->Read(b).err;
  });
  std::this_thread::sleep_for(50ms);
  const auto t0 = Steady::now();
  ASSERT_FALSE(p.server->CloseRead());
  reader.join();
  EXPECT_LT(MillisSince(t0), 1000);
  EXPECT_TRUE(err.Is(ErrEOF)) << err.Message();
  ASSERT_FALSE(p.client->SetReadDeadline(Now() + 100ms));
  uint8_t b[1];
  EXPECT_TRUE(p.client->Read(b).err.Is(ErrDeadlineExceeded));
  EXPECT_FALSE(p.server->Write(Bytes("still here")).err);
}

// A connect whose SYN is never answered, inside a network namespace of our
// own where a firewall rule drops SYNs to one port.
class UnansweredConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    if (std::system("command -v ip >/dev/null 2>&1 && command -v nft >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs the ip and nft commands";
    }
    name_ = "speedup-tcp-test-" + std::to_string(getpid());
    if (Run("ip netns add " + name_) != 0) GTEST_SKIP() << "cannot create a network namespace";
    created_ = true;
    ASSERT_EQ(Run("ip -n " + name_ + " link set lo up"), 0);
    const std::string nft = "ip netns exec " + name_ + " nft ";
    ASSERT_EQ(Run(nft + "add table inet probe_test"), 0);
    ASSERT_EQ(Run(nft + "'add chain inet probe_test in { type filter hook input priority 0; }'"),
              0);
    ASSERT_EQ(Run(nft + "add rule inet probe_test in tcp dport 9 tcp flags syn drop"), 0);
  }
  void TearDown() override {
    if (created_) Run("ip netns delete " + name_);
  }
  static int Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

  // Runs `f` on a thread of its own inside the namespace (setns moves only
  // the calling thread); the reason when it could not enter.
  std::string Inside(const std::function<void()>& f) const {
    std::string failure;
    std::thread inside([&] {
      const int ns = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        failure = std::strerror(errno);
        if (ns >= 0) close(ns);
        return;
      }
      close(ns);
      f();
    });
    inside.join();
    return failure;
  }

  std::string name_;
  bool created_ = false;
};

// Polled, or blocking in the kernel where the stop's signal would reach
// the dialing thread: either way the limit ends the connect.
TEST_F(UnansweredConnectTest, EndsAtTheLimit) {
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking" : "polled");
    Error err;
    bool got_conn = false;
    int64_t ms = 0;
    int fds_before = 0, fds_after = 0;
    const std::string setns_failure = Inside([&] {
      if (blocking) StopSignalsReachThisThread();
      DialOptions opts;
      opts.timeout = 500ms;
      fds_before = CountOpenFds();
      const auto t0 = Steady::now();
      auto [conn, e] = DialTCP("127.0.0.1:9", opts);
      ms = MillisSince(t0);
      fds_after = CountOpenFds();
      got_conn = conn != nullptr;
      err = e;
    });
    if (!setns_failure.empty()) GTEST_SKIP() << "cannot enter the namespace: " << setns_failure;
    EXPECT_FALSE(got_conn);
    EXPECT_EQ(err.Message(), "dial tcp 127.0.0.1:9: i/o timeout");
    EXPECT_TRUE(err.Is(ErrDeadlineExceeded));
    EXPECT_GE(ms, 495);
    EXPECT_LT(ms, 1500);
    EXPECT_EQ(fds_after, fds_before);
  }
}

// With the local port range narrowed to one port, a connect to that port
// on loopback lands on itself every time: the dialer must see it and
// refuse, after its retries, rather than hand back a connection to itself.
TEST_F(UnansweredConnectTest, AConnectToItselfIsRefused) {
  ASSERT_EQ(Run("ip netns exec " + name_ + " sysctl -w net.ipv4.ip_local_port_range='40000 40000'"),
            0);
  std::string failure;
  const std::string setns_failure = Inside([&] {
    auto [conn, err] = DialTCP("127.0.0.1:40000");
    failure = err.Message();
  });
  if (!setns_failure.empty()) GTEST_SKIP() << "cannot enter the namespace: " << setns_failure;
  EXPECT_EQ(failure, "dial tcp 127.0.0.1:40000: connect: self-connect");
}

}  // namespace
}  // namespace base
