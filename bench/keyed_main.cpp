// bench_keyed: a client with the key making requests one after the other,
// and how long each took to be served: the figure of a node under a crowd
// of strangers (bench_crowd).
//
//   SPEEDUP_HANDSHAKE_KEY=... bench_keyed -relay A -dst SINK [-source 127.0.0.1]
//       [-seconds 15] [-interval-ms 200] [-timeout 10] [-limit-ms 3000]
//
// A request is a connect, the GA handshake naming SINK (an echo sink), 16
// bytes sent and read back, and the close; it is served when all of that
// succeeds within -timeout seconds. A new request starts every
// -interval-ms (at once when the last one took longer), for -seconds.
// Prints one line of key=value pairs: requests, served, served within
// -limit-ms and that share of all requests, the median, 99th percentile and
// longest time of the served ones (0 when none was), and the failures by
// kind.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/format.h"
#include "bench/load_support.h"
#include "bench/raw_socket.h"

int main(int argc, char** argv) {
  base::FlagSet flags(argv[0]);
  std::string* relay_text = flags.String("relay", "", "node address, 127.0.0.1:port");
  std::string* dst = flags.String("dst", "", "the echo sink to name in the handshake");
  std::string* source_text = flags.String("source", "127.0.0.1", "source address");
  int64_t* seconds = flags.Int64("seconds", 15, "how long to make requests");
  int64_t* interval_ms = flags.Int64("interval-ms", 200, "time between request starts");
  int64_t* timeout = flags.Int64("timeout", 10, "seconds a request may take");
  int64_t* limit_ms = flags.Int64("limit-ms", 3000, "the time a request should be served in");
  base::ParseOrExit(flags, argc, argv);

  auto opening = bench::GaOpening::FromEnvironment(*dst);
  const std::optional<sockaddr_in> relay = bench::ParseIpv4Address(*relay_text);
  const auto source = bench::ParseSources(*source_text);
  if (dst->empty() || !opening || !relay || !source || source->size() != 1 || *seconds < 1 ||
      *seconds > 3600 || *interval_ms < 1 || *timeout < 1 || *limit_ms < 1) {
    std::fputs(
        "bench_keyed: needs SPEEDUP_HANDSHAKE_KEY, -relay ip:port, -dst ip:port, one -source, "
        "-seconds 1..3600, positive -interval-ms, -timeout and -limit-ms\n",
        stderr);
    return 2;
  }

  static constexpr uint8_t kEcho[16] = {'k', 'e', 'y', 'e', 'd', '-', 'r', 'e',
                                        'q', 'u', 'e', 's', 't', '-', '-', '!'};
  std::vector<int64_t> served_ns;
  std::map<bench::Outcome, int64_t> failures;
  int64_t requests = 0;
  int64_t within = 0;
  const int64_t start = bench::NowNs();
  const int64_t end = start + *seconds * 1'000'000'000;
  int64_t next = start;
  while (next < end) {
    const int64_t begun = bench::NowNs();
    const int64_t deadline = begun + *timeout * 1'000'000'000;
    ++requests;
    const bench::Opened opened = bench::OpenThrough(*relay, &source->front(), *opening, deadline);
    const int fd = opened.fd;
    bench::Outcome outcome = opened.outcome;
    if (outcome == bench::Outcome::kOk) outcome = bench::SendWithin(fd, kEcho, deadline);
    uint8_t back[sizeof kEcho];
    if (outcome == bench::Outcome::kOk) outcome = bench::ReceiveWithin(fd, back, deadline);
    if (outcome == bench::Outcome::kOk && std::memcmp(back, kEcho, sizeof kEcho) != 0) {
      outcome = bench::Outcome::kRefused;
    }
    if (fd >= 0) close(fd);
    const int64_t took = bench::NowNs() - begun;
    if (outcome == bench::Outcome::kOk) {
      served_ns.push_back(took);
      if (took <= *limit_ms * 1'000'000) ++within;
    } else {
      ++failures[outcome];
    }
    next = begun + *interval_ms * 1'000'000;
    const int64_t now = bench::NowNs();
    if (next > now && next < end) std::this_thread::sleep_for(std::chrono::nanoseconds(next - now));
  }

  const int64_t served = static_cast<int64_t>(served_ns.size());
  const double p50 = static_cast<double>(bench::Quantile(served_ns, 0.50)) / 1e6;
  const double p99 = static_cast<double>(bench::Quantile(served_ns, 0.99)) / 1e6;
  const double longest = static_cast<double>(bench::Quantile(served_ns, 1.0)) / 1e6;
  base::Printf(
      "keyed requests=%d served=%d within_limit=%d share_within=%.3f p50_ms=%.1f p99_ms=%.1f "
      "max_ms=%.1f failed_connect=%d failed_refused=%d failed_closed=%d failed_timeout=%d\n",
      requests, served, within, static_cast<double>(within) / static_cast<double>(requests), p50,
      p99, longest, failures[bench::Outcome::kConnectFailed], failures[bench::Outcome::kRefused],
      failures[bench::Outcome::kClosed], failures[bench::Outcome::kTimedOut]);
  return 0;
}
