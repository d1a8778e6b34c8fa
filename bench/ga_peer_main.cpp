// bench_ga_peer: the smallest entry node that completes a GA handshake.
//
//   SPEEDUP_HANDSHAKE_KEY=... bench_ga_peer -addr-file FILE [-threads 2]
//
// Listens on 127.0.0.1 on a free port and writes "127.0.0.1:port" to FILE
// once it accepts. Per connection: read the request through RC4, check its
// type, answer code 0, close. It dials nothing onward, and its per-connection
// work is a cipher copy and a few system calls, so the loops measured
// against it see their own costs. Runs until it is killed.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "L1_proxy/pkg/proxy/handshake_key.h"
#include "base/atomic_file.h"
#include "base/flags.h"
#include "bench/ga_wire.h"
#include "bench/raw_socket.h"
#include "secure_connection/cipher.h"
#include "tlv/tlv.h"

namespace {

struct Shared {
  int listen_fd = -1;
  std::unique_ptr<secure_connection::Cipher> fresh;  // copied per connection, no key schedule
  std::vector<uint8_t> answer;                       // already transformed
};

void Handle(int fd, const Shared& shared) {
  // A client that stalls must not hold a worker for long.
  const timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto cipher = shared.fresh->Copy();
  uint8_t header[tlv::TLVTLLength];
  if (!bench::ReadExact(fd, header, sizeof header)) return;
  cipher->Decode(header);
  const auto [h, err] = tlv::DecodeHeaderTypeLength(header);
  if (err || h.type != tlv::AddrPackTagV2 || h.length > tlv::TlvMaxPktLen) return;
  uint8_t body[tlv::TlvMaxPktLen];
  if (!bench::ReadExact(fd, body, h.length)) return;
  cipher->Decode(std::span<uint8_t>(body, h.length));
  bench::WriteAll(fd, shared.answer.data(), shared.answer.size());
}

void Worker(const Shared& shared) {
  for (;;) {
    const int fd = accept4(shared.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd, shared);
    close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags(argv[0]);
  std::string* addrFile = flags.String("addr-file", "", "file to write the listening address to");
  int64_t* threads = flags.Int64("threads", 2, "connections served at once");
  base::ParseOrExit(flags, argc, argv);

  const base::Error keyErr = proxy::LoadHandshakeKey();
  const std::string& key = proxy::HandshakeKey();
  auto [fresh, err] = secure_connection::NewCipher(key);
  if (keyErr || err || addrFile->empty() || *threads < 1 || *threads > 64) {
    std::fputs("bench_ga_peer: needs SPEEDUP_HANDSHAKE_KEY, -addr-file and 1..64 -threads\n",
               stderr);
    return 2;
  }
  Shared shared;
  shared.fresh = std::move(fresh);
  shared.answer = bench::TransformOpening(key, bench::GaOkResponsePacket());

  std::string address;
  shared.listen_fd = bench::ListenLoopback(address);
  if (shared.listen_fd < 0 || base::WriteFileAtomically(*addrFile, address + "\n")) {
    std::perror("bench_ga_peer: listen");
    return 1;
  }
  std::vector<std::thread> workers;
  for (int64_t i = 0; i < *threads; ++i) workers.emplace_back(Worker, std::cref(shared));
  for (std::thread& t : workers) t.join();
  return 0;
}
