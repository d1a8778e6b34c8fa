// bench_conn_rate: connections per second through a relay, from C clients
// at once on one thread and one epoll loop, so the load generator costs
// little beside the relay it drives.
//
//   [SPEEDUP_HANDSHAKE_KEY=...] bench_conn_rate -relay A [-dst SINK] [-clients C]
//       (-seconds S | -count N) [-timeout 10]
//
// Each client, over and over: connect to the relay; with -dst, make the GA
// handshake naming SINK (an echo sink) and check the success answer; send
// 16 bytes and read them back; close. Without -dst the relay forwards to
// the sink by itself (haproxy, socat). A cycle that fails or outlives
// -timeout seconds counts as failed, and the client starts over.
//
// Prints one line of key=value pairs: cycles completed and failed (by
// kind), seconds, completed cycles per second, and the CPU the generator
// used (user + system, microseconds).
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/format.h"
#include "bench/load_support.h"
#include "bench/raw_socket.h"

namespace {

constexpr size_t kPingBytes = 16;
constexpr uint8_t kPing[kPingBytes] = {'c', 'o', 'n', 'n', 'e', 'c', 't', 'i',
                                       'o', 'n', '-', 'r', 'a', 't', 'e', '!'};

enum class Step { kConnecting, kAnswer, kEcho };

struct Client {
  int fd = -1;
  Step step = Step::kConnecting;
  size_t got = 0;
  int64_t start_ns = 0;
  uint8_t in[64];
};

struct Failures {
  int64_t connect = 0;   // the connect or the first write failed
  int64_t refused = 0;   // an answer other than success
  int64_t closed = 0;    // the relay closed or reset before the echo was back
  int64_t mismatch = 0;  // the echo came back different
  int64_t timeout = 0;
  int64_t total() const { return connect + refused + closed + mismatch + timeout; }
};

class Generator {
 public:
  Generator(const sockaddr_in& relay, bench::GaOpening opening, int epoll_fd, int64_t timeout_ns)
      : relay_(relay), opening_(std::move(opening)), epoll_fd_(epoll_fd), timeout_ns_(timeout_ns) {}

  void Start(Client& c) {
    c.fd = bench::StartConnect(relay_, nullptr);
    c.step = Step::kConnecting;
    c.got = 0;
    c.start_ns = bench::NowNs();
    if (c.fd < 0) {
      ++failures_.connect;
      return;  // retried by the next sweep
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.ptr = &c;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
      close(c.fd);
      c.fd = -1;
      ++failures_.connect;
    }
  }

  void OnEvent(Client& c, uint32_t events) {
    if (c.fd < 0) return;
    if (c.step == Step::kConnecting) {
      if (events & (EPOLLERR | EPOLLHUP)) return Fail(c, failures_.connect);
      if (!(events & EPOLLOUT)) return;
      const auto request = opening_.handshake() ? opening_.NextRequest()
                                                : std::span<const uint8_t>(kPing, kPingBytes);
      if (!SendAll(c, request)) return Fail(c, failures_.connect);
      c.step = opening_.handshake() ? Step::kAnswer : Step::kEcho;
    }
    if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
    for (;;) {
      const size_t want = c.step == Step::kAnswer ? opening_.ExpectedAnswer().size() : kPingBytes;
      const ssize_t n = read(c.fd, c.in + c.got, want - c.got);
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) return Fail(c, failures_.closed);
      c.got += static_cast<size_t>(n);
      if (c.got < want) continue;
      if (c.step == Step::kAnswer) {
        if (std::memcmp(c.in, opening_.ExpectedAnswer().data(), want) != 0) {
          return Fail(c, failures_.refused);
        }
        if (!SendAll(c, {kPing, kPingBytes})) return Fail(c, failures_.closed);
        c.step = Step::kEcho;
        c.got = 0;
        return;  // the echo's arrival brings an edge of its own
      }
      if (std::memcmp(c.in, kPing, kPingBytes) != 0) return Fail(c, failures_.mismatch);
      close(c.fd);
      ++completed_;
      Start(c);
      return;
    }
  }

  // Restarts clients whose connect could not even start, and fails those
  // that have waited too long.
  void Sweep(std::vector<Client>& clients) {
    const int64_t now = bench::NowNs();
    for (Client& c : clients) {
      if (c.fd < 0) {
        Start(c);
      } else if (now - c.start_ns > timeout_ns_) {
        Fail(c, failures_.timeout);
      }
    }
  }

  void StopAll(std::vector<Client>& clients) {
    for (Client& c : clients) {
      if (c.fd >= 0) close(c.fd);
      c.fd = -1;
    }
  }

  int64_t completed() const { return completed_; }
  const Failures& failures() const { return failures_; }

 private:
  // The pieces sent are small: they go whole into an empty socket buffer.
  static bool SendAll(Client& c, std::span<const uint8_t> bytes) {
    const ssize_t w = send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return w == static_cast<ssize_t>(bytes.size());
  }

  void Fail(Client& c, int64_t& kind) {
    ++kind;
    close(c.fd);
    Start(c);
  }

  const sockaddr_in relay_;
  bench::GaOpening opening_;
  const int epoll_fd_;
  const int64_t timeout_ns_;
  int64_t completed_ = 0;
  Failures failures_;
};

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags(argv[0]);
  std::string* relay_text = flags.String("relay", "", "relay address, 127.0.0.1:port");
  std::string* dst = flags.String("dst", "", "with a GA handshake: the echo sink to name");
  int64_t* clients_n = flags.Int64("clients", 1, "connections in flight at once");
  int64_t* seconds = flags.Int64("seconds", 0, "run for this long");
  int64_t* count = flags.Int64("count", 0, "or: stop after this many completed cycles");
  int64_t* timeout = flags.Int64("timeout", 10, "seconds one cycle may take");
  base::ParseOrExit(flags, argc, argv);

  auto made = bench::GaOpening::FromEnvironment(*dst);
  if (!made) {
    std::fputs("bench_conn_rate: -dst needs a usable SPEEDUP_HANDSHAKE_KEY\n", stderr);
    return 2;
  }
  bench::GaOpening opening = std::move(*made);
  const std::optional<sockaddr_in> relay = bench::ParseIpv4Address(*relay_text);
  if (!relay || *clients_n < 1 || *clients_n > 4096 || (*seconds > 0) == (*count > 0) ||
      *seconds > 3600 || *timeout < 1) {
    std::fputs(
        "bench_conn_rate: needs -relay ip:port, -clients 1..4096, one of -seconds 1..3600 and "
        "-count, -timeout >= 1\n",
        stderr);
    return 2;
  }

  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    std::perror("bench_conn_rate: epoll_create1");
    return 1;
  }
  Generator generator(*relay, std::move(opening), epoll_fd, *timeout * 1'000'000'000);
  std::vector<Client> clients(static_cast<size_t>(*clients_n));
  const int64_t cpu_start = bench::OwnCpuUs();
  const int64_t start = bench::NowNs();
  // -count ends on its own unless the relay stops answering; the hour
  // bounds that case too.
  const int64_t end = start + (*seconds > 0 ? *seconds : 3600) * 1'000'000'000;
  for (Client& c : clients) generator.Start(c);

  std::vector<epoll_event> events(clients.size());
  int64_t last_sweep = start;
  while (bench::NowNs() < end && (*count == 0 || generator.completed() < *count)) {
    const int n = epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      generator.OnEvent(*static_cast<Client*>(events[i].data.ptr), events[i].events);
    }
    const int64_t now = bench::NowNs();
    if (now - last_sweep > 100'000'000) {
      generator.Sweep(clients);
      last_sweep = now;
    }
  }
  const double elapsed = static_cast<double>(bench::NowNs() - start) / 1e9;
  generator.StopAll(clients);
  const Failures& f = generator.failures();
  base::Printf(
      "conn_rate clients=%d completed=%d failed=%d failed_connect=%d failed_refused=%d "
      "failed_closed=%d failed_mismatch=%d failed_timeout=%d seconds=%.3f per_second=%.1f "
      "cpu_us=%d\n",
      *clients_n, generator.completed(), f.total(), f.connect, f.refused, f.closed, f.mismatch,
      f.timeout, elapsed, static_cast<double>(generator.completed()) / elapsed,
      bench::OwnCpuUs() - cpu_start);
  return 0;
}
