// bench_sink: the destination behind the relays that bench/node_compare.py
// measures. One thread, one epoll loop, edge-triggered, so that it costs
// every relay the same and as little as possible.
//
//   bench_sink -mode echo|discard|duplex|hold [-bytes N] -addr-file FILE
//
//   echo     sends back what it reads; closes after the client's end of stream
//   discard  reads to the end of stream, then closes
//   duplex   sends N bytes and ends its side, while reading to the end of
//            stream; closes when both are done
//   hold     reads to the end of stream and then keeps the connection open
//            until the sink is killed: a target that stays after the client
//            has gone
//
// Listens on 127.0.0.1 on a free port and writes "127.0.0.1:port" to FILE.
// Runs until it is killed.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.h"
#include "bench/edge_io.h"

namespace {

enum class Mode { kEcho, kDiscard, kDuplex, kHold };

constexpr size_t kChunk = 256 * 1024;

struct Conn {
  int fd = -1;
  bool readable = false;
  bool writable = true;
  bool peer_ended = false;  // the peer's FIN has arrived (EPOLLRDHUP)
  bool read_done = false;
  uint64_t to_send = 0;  // duplex: bytes still to send
  std::string pending;   // echo: bytes read but not yet sent back
};

class Sink {
 public:
  Sink(Mode mode, uint64_t bytes, int epoll_fd)
      : mode_(mode), bytes_(bytes), epoll_fd_(epoll_fd), buffer_(kChunk, 'x') {}

  void Accept(int listen_fd) {
    for (;;) {
      const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or out of descriptors until one is freed
      auto* conn = new Conn;
      conn->fd = fd;
      conn->to_send = mode_ == Mode::kDuplex ? bytes_ : 0;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.ptr = conn;
      if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd);
        delete conn;
        continue;
      }
      // A duplex client may send nothing: start sending without waiting.
      if (mode_ == Mode::kDuplex) Pump(*conn);
    }
  }

  void OnEvent(Conn& conn, uint32_t events) {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) conn.readable = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) conn.peer_ended = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) conn.writable = true;
    Pump(conn);
  }

 private:
  // Does all the connection's flags allow, then closes it when it is done.
  void Pump(Conn& conn) {
    if (conn.read_done && mode_ == Mode::kHold) return;
    if (!Flush(conn) || !Send(conn) || !Read(conn)) {
      Close(conn);
      return;
    }
    const bool finished = conn.read_done && conn.pending.empty() && conn.to_send == 0;
    if (finished && mode_ != Mode::kHold) Close(conn);
  }

  bool Flush(Conn& conn) { return bench::FlushPending(conn.fd, conn.pending, conn.writable); }

  bool Send(Conn& conn) {
    while (conn.to_send > 0 && conn.writable) {
      const size_t n = conn.to_send < kChunk ? conn.to_send : kChunk;
      const ssize_t w = bench::SendEdge(conn.fd, buffer_.data(), n, conn.writable);
      if (w < 0) return false;
      conn.to_send -= static_cast<uint64_t>(w);
      if (conn.to_send == 0) shutdown(conn.fd, SHUT_WR);
    }
    return true;
  }

  bool Read(Conn& conn) {
    // An echo that cannot send stops reading, so a client that does not
    // read cannot make the sink hold more than one chunk for it.
    while (conn.readable && !conn.read_done && conn.pending.empty()) {
      const bench::EdgeRead r = bench::ReadEdge(conn.fd, buffer_, conn.readable, conn.peer_ended);
      if (r.what == bench::EdgeRead::kError) return false;
      if (r.what == bench::EdgeRead::kEnd) conn.read_done = true;
      if (r.what == bench::EdgeRead::kData && mode_ == Mode::kEcho) {
        conn.pending.assign(reinterpret_cast<const char*>(buffer_.data()), r.n);
        if (!Flush(conn)) return false;
      }
    }
    return true;
  }

  static void Close(Conn& conn) {
    close(conn.fd);
    delete &conn;
  }

  const Mode mode_;
  const uint64_t bytes_;
  const int epoll_fd_;
  std::vector<uint8_t> buffer_;  // what is read, and the bytes a duplex sink sends
};

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags(argv[0]);
  std::string* mode_name = flags.String("mode", "echo", "echo, discard, duplex or hold");
  int64_t* bytes = flags.Int64("bytes", 0, "duplex: bytes to send on each connection");
  std::string* addr_file = flags.String("addr-file", "", "file to write the listening address to");
  base::ParseOrExit(flags, argc, argv);

  Mode mode = Mode::kEcho;
  if (*mode_name == "echo")
    mode = Mode::kEcho;
  else if (*mode_name == "discard")
    mode = Mode::kDiscard;
  else if (*mode_name == "duplex")
    mode = Mode::kDuplex;
  else if (*mode_name == "hold")
    mode = Mode::kHold;
  else
    mode_name->clear();
  if (mode_name->empty() || addr_file->empty() || *bytes < 0) {
    std::fputs("bench_sink: needs -mode echo|discard|duplex|hold, -addr-file and -bytes >= 0\n",
               stderr);
    return 2;
  }

  // The listener gets edges only for new arrivals: a non-blocking accept
  // loop drains what came before.
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  const int listen_fd =
      epoll_fd < 0 ? -1 : bench::ListenInto(epoll_fd, EPOLLIN | EPOLLET, *addr_file);
  if (listen_fd < 0) {
    std::perror("bench_sink");
    return 1;
  }

  Sink sink(mode, static_cast<uint64_t>(*bytes), epoll_fd);
  std::vector<epoll_event> events(512);
  for (;;) {
    const int n = epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 1000);
    // Out of descriptors, the listener's edge may be spent while
    // connections wait: try again at least once a second.
    if (n <= 0) {
      sink.Accept(listen_fd);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        sink.Accept(listen_fd);
      } else {
        sink.OnEvent(*static_cast<Conn*>(events[i].data.ptr), events[i].events);
      }
    }
  }
}
