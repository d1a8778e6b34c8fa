// bench_http_target: an HTTP/1.0 target that answers every request with one
// fixed answer of a chosen size, then closes.
//
//   bench_http_target -addr-file FILE [-size 67108864]
//
// Listens on 127.0.0.1 on a free port and writes "127.0.0.1:port" to FILE
// once it accepts. The answer is built once and sent from memory, each
// connection on its own thread. Runs until it is killed.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "base/flags.h"
#include "bench/raw_socket.h"

namespace {

// Reads up to the blank line that ends the request head; false when the
// client goes away first or sends more than a request head should hold.
bool ReadRequestHead(int fd) {
  std::string head;
  char chunk[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0 || head.size() > 65536) return false;
    head.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

void Serve(int fd, const std::string& answer) {
  const timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (ReadRequestHead(fd)) {
    bench::WriteAll(fd, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    // An orderly end: send FIN, then wait for the client's close, so unread
    // input can never turn the close into a reset that cuts the answer.
    shutdown(fd, SHUT_WR);
    char sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags(argv[0]);
  std::string* addrFile = flags.String("addr-file", "", "file to write the listening address to");
  int64_t* size = flags.Int64("size", 64 << 20, "body bytes of the answer");
  base::ParseOrExit(flags, argc, argv);
  if (addrFile->empty() || *size < 0 || *size > (int64_t{1} << 32)) {
    std::fputs("bench_http_target: needs -addr-file and a -size of 0..4 GiB\n", stderr);
    return 2;
  }

  const auto body_bytes = static_cast<size_t>(*size);
  std::string answer =
      "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(body_bytes) + "\r\n\r\n";
  static constexpr char kPattern[] = "0123456789abcdef";
  answer.reserve(answer.size() + body_bytes);
  for (size_t i = 0; i < body_bytes; ++i) answer.push_back(kPattern[i % 16]);

  std::string address;
  const int listen_fd = bench::ListenLoopback(address);
  if (listen_fd < 0 || !bench::WriteFileAtomically(*addrFile, address)) {
    std::perror("bench_http_target: listen");
    return 1;
  }
  for (;;) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(Serve, fd, std::cref(answer)).detach();
  }
}
