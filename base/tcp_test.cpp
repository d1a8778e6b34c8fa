#include "base/tcp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/loopback.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

using testutil::CountOpenFds;

int64_t MillisSince(Steady::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count();
}

std::string Between(const Conn& c) {
  return c.LocalAddr().String() + "->" + c.RemoteAddr().String();
}

std::unique_ptr<TcpListener> MustListen(std::string_view address = "127.0.0.1:0") {
  auto [ln, err] = TcpListener::Listen(address);
  EXPECT_FALSE(err) << err.Message();
  return std::move(ln);
}

// A loopback port that nothing listens on (it was free a moment ago).
uint16_t FreePort() {
  return MustListen()->Addr().port;
}

// A connected pair over loopback: the dialed side and the accepted side.
struct Pair {
  std::unique_ptr<TcpConn> client, server;
};

Pair Connect() {
  Pair p;
  auto ln = MustListen();
  auto [c, err] = DialTCP(ln->Addr().String());
  EXPECT_FALSE(err) << err.Message();
  auto [s, aerr] = ln->Accept(Now() + 5s);
  EXPECT_FALSE(aerr) << aerr.Message();
  p.client = std::move(c);
  p.server = std::move(s);
  return p;
}

std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// A tiny DNS server on 127.0.0.1 for the resolver path. Names in `hosts`
// get their A records; AAAA questions get an empty answer; other names get
// NXDOMAIN. The serving thread stops when the object goes away.
class FakeDns {
 public:
  explicit FakeDns(std::map<std::string, std::vector<std::string>> hosts)
      : hosts_(std::move(hosts)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDns() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t q[512];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 17) continue;
      std::string name;
      size_t i = 12;
      while (i < static_cast<size_t>(n) && q[i] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q + i + 1), q[i]);
        i += q[i] + 1u;
      }
      const size_t question_end = i + 5;
      if (question_end > static_cast<size_t>(n)) continue;
      const uint16_t qtype = static_cast<uint16_t>(q[i + 1] << 8 | q[i + 2]);
      auto it = hosts_.find(name);
      std::vector<uint8_t> a(q, q + question_end);
      a[2] = 0x81;                              // response, recursion desired
      a[3] = it == hosts_.end() ? 0x83 : 0x80;  // recursion available, NXDOMAIN or none
      a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
      if (it != hosts_.end() && qtype == 1) {
        a[7] = static_cast<uint8_t>(it->second.size());
        for (const std::string& ip : it->second) {
          in_addr addr{};
          inet_pton(AF_INET, ip.c_str(), &addr);
          const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
          a.insert(a.end(), rr, rr + sizeof rr);
          const auto* b = reinterpret_cast<const uint8_t*>(&addr.s_addr);
          a.insert(a.end(), b, b + 4);
        }
      }
      a[5] = 1;
      a[4] = 0;
      sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  std::map<std::string, std::vector<std::string>> hosts_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a check on an address sees must be what a dial would reach: text
// after a NUL or in a zone cannot pass as part of a literal.
TEST(ParseIpLiteralTest, Cases) {
  const struct {
    std::string host;
    const char* rendered;  // nullptr: no literal
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:80"},
      {"::1", "[::1]:80"},
      {"::ffff:127.0.0.1", "127.0.0.1:80"},
      {"fe80::1%lo", "[fe80::1%lo]:80"},
      {std::string("127.0.0.1\0x", 11), nullptr},
      {"fe80::1%lo;x", nullptr},
      {"fe80::1%", nullptr},
      {"127.0.0.1:80", nullptr},
      {"localhost", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::optional<SockAddr> addr = ParseIpLiteral(c.host, 80);
    EXPECT_EQ(addr.has_value(), c.rendered != nullptr);
    if (addr && c.rendered != nullptr) {
      EXPECT_EQ(addr->ToNetAddr().String(), c.rendered);
    }
  }
}

TEST(SplitHostPortTest, Cases) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:10300", "::1", "10300", ""},
      {"node.example:0", "node.example", "0", ""},
      {":80", "", "80", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]:80:1", "", "", "address [::1]:80:1: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    const auto [parts, err] = SplitHostPort(c.in);
    EXPECT_EQ(err.Message(), c.err) << c.in;
    if (c.err.empty()) {
      EXPECT_EQ(parts.host, c.host) << c.in;
      EXPECT_EQ(parts.port, c.port) << c.in;
    }
  }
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

TEST(TcpDialTest, SetsNoDelayAndKeepAlive) {
  Pair p = Connect();
  ASSERT_TRUE(p.client);
  auto get = [&](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(p.client->fd(), level, name, &v, &len);
    return v;
  };
  EXPECT_NE(get(IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(get(SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_NE(fcntl(p.client->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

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
  FakeDns dns({{"two.probe.test", {"127.0.0.2", "127.0.0.1"}}});
  DialOptions opts;
  opts.resolve = ResolverUsing({dns.Server()});
  auto [conn, err] = DialTCP("two.probe.test:" + std::to_string(ln->Addr().port), opts);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(conn->RemoteAddr().String(), ln->Addr().String());
}

TEST(TcpDialTest, FailuresGiveTheirTextAndLeakNothing) {
  const std::string refused = "127.0.0.1:" + std::to_string(FreePort());
  FakeDns dns({});
  // Never answered: the resolver waits until the limit.
  testutil::SilentUdpPeer silent;
  const std::string silent_server = silent.Address();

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
       {dns.Server()},
       3000ms,
       std::string("dial tcp: lookup 127.0.0.1\0x: no such host", 42),
       false},
      {"nosuch.invalid:80",
       {dns.Server()},
       3000ms,
       "dial tcp: lookup nosuch.invalid: no such host",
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

TEST(TcpConnTest, ReadDeadline) {
  Pair p = Connect();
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
}

TEST(TcpConnTest, WriteDeadlineWhenThePeerDoesNotRead) {
  Pair p = Connect();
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
  Pair p = Connect();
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
  Pair p = Connect();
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
  Pair p = Connect();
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

TEST(TcpConnTest, OperationsAfterCloseAreErrClosed) {
  Pair p = Connect();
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

TEST(TcpConnTest, DestructorClosesTheSocket) {
  const int before = CountOpenFds();
  {
    Pair p = Connect();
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
  Pair p = Connect();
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

  std::string name_;
  bool created_ = false;
};

TEST_F(UnansweredConnectTest, EndsAtTheLimit) {
  // setns moves only the calling thread, so the dial runs on its own thread.
  std::string setns_failure;
  Error err;
  bool got_conn = false;
  int64_t ms = 0;
  int fds_before = 0, fds_after = 0;
  std::thread inside([&] {
    const int ns = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      setns_failure = std::strerror(errno);
      if (ns >= 0) close(ns);
      return;
    }
    close(ns);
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
  inside.join();
  if (!setns_failure.empty()) GTEST_SKIP() << "cannot enter the namespace: " << setns_failure;
  EXPECT_FALSE(got_conn);
  EXPECT_EQ(err.Message(), "dial tcp 127.0.0.1:9: i/o timeout");
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded));
  EXPECT_GE(ms, 495);
  EXPECT_LT(ms, 1500);
  EXPECT_EQ(fds_after, fds_before);
}

}  // namespace
}  // namespace base
