// bench_bare_loop: the reference for the probe loop. Each iteration does
// what one probe does on the wire and nothing else: connect, write a GA
// request of the probe's size, read the answer of the node's size, close.
// The request is built and transformed once, before the loop.
//
//   SPEEDUP_HANDSHAKE_KEY=... bench_bare_loop -peer A -off B -l2pop C [-n 20000]
//
// -off and -l2pop only size the request as the probe would send it. Prints
// one line: iterations, failures, seconds, iterations per second.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "L1_proxy/pkg/proxy/handshake_key.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/uuid.h"
#include "bench/ga_wire.h"
#include "bench/raw_socket.h"

int main(int argc, char** argv) {
  base::FlagSet flags(argv[0]);
  std::string* peer = flags.String("peer", "", "entry node address, 127.0.0.1:port");
  std::string* off =
      flags.String("off", "127.0.0.1:10301", "exit node address (sizes the request)");
  std::string* l2pop =
      flags.String("l2pop", "127.0.0.1:8080", "target address (sizes the request)");
  int64_t* count = flags.Int64("n", 20000, "iterations");
  base::ParseOrExit(flags, argc, argv);

  const base::Error keyErr = proxy::LoadHandshakeKey();
  const std::string& key = proxy::HandshakeKey();
  const std::optional<sockaddr_in> addr = bench::ParseIpv4Address(*peer);
  if (keyErr || !addr || *count < 1) {
    std::fputs("bench_bare_loop: needs SPEEDUP_HANDSHAKE_KEY, -peer ip:port and -n >= 1\n", stderr);
    return 2;
  }
  const std::vector<uint8_t> request = bench::TransformOpening(
      key, bench::GaRequestPacket(base::NewUUIDv4(), "0;" + *off + ";" + *l2pop, *l2pop));
  const std::vector<uint8_t> expected = bench::TransformOpening(key, bench::GaOkResponsePacket());
  if (request.empty() || expected.empty()) {
    std::fputs("bench_bare_loop: unusable key\n", stderr);
    return 2;
  }
  std::vector<uint8_t> answer(expected.size());

  int64_t failures = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < *count; ++i) {
    const int fd = bench::ConnectTo(*addr);
    if (fd < 0) {
      ++failures;
      continue;
    }
    const bool ok = bench::WriteAll(fd, request.data(), request.size()) &&
                    bench::ReadExact(fd, answer.data(), answer.size()) &&
                    std::memcmp(answer.data(), expected.data(), answer.size()) == 0;
    if (!ok) ++failures;
    close(fd);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  base::Printf(
      "bare_loop iterations=%d failures=%d request_bytes=%d answer_bytes=%d "
      "seconds=%.3f per_second=%.1f\n",
      *count, failures, request.size(), answer.size(), elapsed.count(),
      static_cast<double>(*count) / elapsed.count());
  return failures == 0 ? 0 : 1;
}
