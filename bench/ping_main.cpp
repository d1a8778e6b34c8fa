// bench_ping: round trips of a small message through a relay, taken turn
// about with the same round trips straight to the echo sink behind it, so
// that both see the same moments of a busy machine.
//
//   [SPEEDUP_HANDSHAKE_KEY=...] bench_ping -relay A -reference SINK [-dst SINK]
//       [-n 10000] [-size 64] [-warmup 200]
//
// Opens one connection through the relay (with -dst, by a GA handshake
// naming SINK) and one straight to -reference, sets no-delay on both, then
// makes -warmup untimed and -n timed round trips on each, alternating: write
// -size bytes, read them back. Prints one line of key=value pairs: the
// median, 99th percentile and mean round trip of each connection in
// microseconds, and the median and 99th percentile the relay adds.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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

// Opens a connection for blocking round trips; -1 after printing why not.
int OpenForPings(const sockaddr_in& addr, bench::GaOpening& opening, const char* what) {
  const bench::Opened opened =
      bench::OpenThrough(addr, nullptr, opening, bench::NowNs() + 10'000'000'000);
  if (opened.outcome != bench::Outcome::kOk) {
    std::fprintf(stderr, "bench_ping: opening the %s connection failed: %s\n", what,
                 bench::OutcomeName(opened.outcome));
    return -1;
  }
  const int fd = opened.fd;
  // Blocking from here on: each round trip is one write and one read. A
  // limit on each call ends a stall.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const timeval stall{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One timed round trip; -1 on failure.
int64_t RoundTrip(int fd, std::vector<uint8_t>& message, std::vector<uint8_t>& back) {
  const int64_t start = bench::NowNs();
  const int64_t deadline = start + 10'000'000'000;
  bench::Outcome outcome = bench::SendWithin(fd, message, deadline);
  if (outcome == bench::Outcome::kOk) outcome = bench::ReceiveWithin(fd, back, deadline);
  if (outcome != bench::Outcome::kOk || back != message) return -1;
  return bench::NowNs() - start;
}

struct Figures {
  double p50_us, p99_us, mean_us;
};

Figures Summarize(std::vector<int64_t>& rtt_ns) {
  double sum = 0;
  for (const int64_t v : rtt_ns) sum += static_cast<double>(v);
  return {static_cast<double>(bench::Quantile(rtt_ns, 0.50)) / 1000,
          static_cast<double>(bench::Quantile(rtt_ns, 0.99)) / 1000,
          sum / static_cast<double>(rtt_ns.size()) / 1000};
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags(argv[0]);
  std::string* relay_text = flags.String("relay", "", "relay address");
  std::string* reference_text = flags.String("reference", "", "the echo sink, straight");
  std::string* dst = flags.String("dst", "", "with a GA handshake: the echo sink to name");
  int64_t* rounds = flags.Int64("n", 10000, "timed round trips on each connection");
  int64_t* size = flags.Int64("size", 64, "bytes per message");
  int64_t* warmup = flags.Int64("warmup", 200, "untimed round trips first");
  base::ParseOrExit(flags, argc, argv);

  auto made = bench::GaOpening::FromEnvironment(*dst);
  if (!made) {
    std::fputs("bench_ping: -dst needs a usable SPEEDUP_HANDSHAKE_KEY\n", stderr);
    return 2;
  }
  bench::GaOpening opening = std::move(*made);
  bench::GaOpening plain;
  const std::optional<sockaddr_in> relay = bench::ParseIpv4Address(*relay_text);
  const std::optional<sockaddr_in> reference = bench::ParseIpv4Address(*reference_text);
  if (!relay || !reference || *rounds < 1 || *rounds > 10'000'000 || *size < 1 || *size > 65536 ||
      *warmup < 0) {
    std::fputs(
        "bench_ping: needs -relay and -reference ip:port, -n 1..10000000, -size 1..65536, "
        "-warmup >= 0\n",
        stderr);
    return 2;
  }

  const int through = OpenForPings(*relay, opening, "relayed");
  const int direct = through < 0 ? -1 : OpenForPings(*reference, plain, "direct");
  if (direct < 0) return 1;
  std::vector<uint8_t> message(static_cast<size_t>(*size));
  std::vector<uint8_t> back(message.size());
  std::vector<int64_t> through_ns, direct_ns;
  through_ns.reserve(static_cast<size_t>(*rounds));
  direct_ns.reserve(static_cast<size_t>(*rounds));
  for (int64_t i = 0; i < *warmup + *rounds; ++i) {
    std::memset(message.data(), static_cast<int>('a' + i % 26), message.size());
    const int64_t t = RoundTrip(through, message, back);
    const int64_t d = t < 0 ? -1 : RoundTrip(direct, message, back);
    if (t < 0 || d < 0) {
      std::fprintf(stderr, "bench_ping: round trip %lld %s failed\n", static_cast<long long>(i),
                   t < 0 ? "through the relay" : "straight to the sink");
      return 1;
    }
    if (i < *warmup) continue;
    through_ns.push_back(t);
    direct_ns.push_back(d);
  }
  close(through);
  close(direct);
  const Figures t = Summarize(through_ns);
  const Figures d = Summarize(direct_ns);
  base::Printf(
      "ping rounds=%d size=%d p50_us=%.1f p99_us=%.1f mean_us=%.1f direct_p50_us=%.1f "
      "direct_p99_us=%.1f direct_mean_us=%.1f added_p50_us=%.1f added_p99_us=%.1f\n",
      *rounds, *size, t.p50_us, t.p99_us, t.mean_us, d.p50_us, d.p99_us, d.mean_us,
      t.p50_us - d.p50_us, t.p99_us - d.p99_us);
  return 0;
}
