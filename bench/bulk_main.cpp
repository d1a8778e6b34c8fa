// bench_bulk: one connection's bulk transfer through a relay.
//
//   [SPEEDUP_HANDSHAKE_KEY=...] bench_bulk -relay A [-dst SINK] -bytes N [-both]
//
// Opens the relay (with -dst, by a GA handshake naming SINK), then sends N
// bytes and ends its side. Alone, the sink behind is expected to discard
// them and close once they are all in (bench_sink -mode discard), and the
// clock stops at the relay's end of stream. With -both the sink sends N
// bytes of its own at the same time (bench_sink -mode duplex -bytes N):
// a second thread reads them, and the clock stops when both directions
// are done. A transfer stalled for 30 s fails.
//
// Prints one line of key=value pairs: bytes each way, seconds, MiB per
// second of both directions together, and the client's own CPU.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/format.h"
#include "bench/load_support.h"
#include "bench/raw_socket.h"

namespace {

constexpr size_t kChunk = 256 * 1024;

// Sends `total` bytes and ends the sending side; false on failure.
bool SendBytes(int fd, uint64_t total) {
  const std::vector<uint8_t> chunk(kChunk, 'b');
  while (total > 0) {
    const size_t n = total < kChunk ? total : kChunk;
    const ssize_t w = send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    total -= static_cast<uint64_t>(w);
  }
  return shutdown(fd, SHUT_WR) == 0;
}

// Reads to the end of stream; the byte count, or -1 on failure.
int64_t ReceiveAll(int fd) {
  std::vector<uint8_t> chunk(kChunk);
  int64_t total = 0;
  for (;;) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n == 0) return total;
    if (n < 0) return -1;
    total += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags(argv[0]);
  std::string* relay_text = flags.String("relay", "", "relay address, 127.0.0.1:port");
  std::string* dst = flags.String("dst", "", "with a GA handshake: the sink to name");
  int64_t* bytes = flags.Int64("bytes", 0, "bytes to send (and, with -both, to receive)");
  bool* both = flags.Bool("both", false, "the sink sends as much at the same time");
  base::ParseOrExit(flags, argc, argv);

  auto made = bench::GaOpening::FromEnvironment(*dst);
  if (!made) {
    std::fputs("bench_bulk: -dst needs a usable SPEEDUP_HANDSHAKE_KEY\n", stderr);
    return 2;
  }
  bench::GaOpening opening = std::move(*made);
  const std::optional<sockaddr_in> relay = bench::ParseIpv4Address(*relay_text);
  if (!relay || *bytes < 1) {
    std::fputs("bench_bulk: needs -relay ip:port and -bytes >= 1\n", stderr);
    return 2;
  }

  const bench::Opened opened =
      bench::OpenThrough(*relay, nullptr, opening, bench::NowNs() + 10'000'000'000);
  if (opened.outcome != bench::Outcome::kOk) {
    std::fprintf(stderr, "bench_bulk: opening the relay failed: %s\n",
                 bench::OutcomeName(opened.outcome));
    return 1;
  }
  const int fd = opened.fd;
  // Blocking from here on, with a limit on each call so a stall ends.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const timeval stall{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);

  const auto total = static_cast<uint64_t>(*bytes);
  const int64_t cpu_start = bench::OwnCpuUs();
  const int64_t start = bench::NowNs();
  std::atomic<bool> sent{false};
  int64_t received = 0;
  if (*both) {
    std::thread sender([&] { sent = SendBytes(fd, total); });
    received = ReceiveAll(fd);
    sender.join();
  } else {
    sent = SendBytes(fd, total);
    received = sent ? ReceiveAll(fd) : -1;
  }
  const double elapsed = static_cast<double>(bench::NowNs() - start) / 1e9;
  close(fd);
  const int64_t expected = *both ? *bytes : 0;
  const bool ok = sent && received == expected;
  const double moved =
      static_cast<double>(total) + static_cast<double>(received > 0 ? received : 0);
  base::Printf("bulk ok=%v bytes_sent=%d bytes_received=%d seconds=%.3f mib_per_s=%.1f cpu_us=%d\n",
               ok, total, received, elapsed, moved / elapsed / (1 << 20),
               bench::OwnCpuUs() - cpu_start);
  return ok ? 0 : 1;
}
