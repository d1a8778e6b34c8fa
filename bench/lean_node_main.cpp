// bench_lean_node: the limit bench/node_compare.py measures the node
// against. It does a node's work for a one-hop route and nothing else, on
// one thread and one epoll loop:
//
//   SPEEDUP_HANDSHAKE_KEY=... bench_lean_node -addr-file FILE [-request-seconds 3]
//
// Per connection: accept, read the GA request through RC4, take its
// destination (an IPv4 literal, the only hop), dial it without blocking,
// answer success, then relay both ways, passing each end of stream on,
// until both directions have ended. A client that has not sent a whole
// request within -request-seconds is dropped, as the node drops it. Kept
// lean on purpose: no log, no policy, no limits per source, no second
// hop, no refusal answers (a request it cannot serve is closed), no
// options set on sockets. An idle relay holds no buffer: data goes
// through one buffer of the loop and is kept per direction only while the
// other side cannot take it.
//
// Listens on 127.0.0.1 on a free port and writes "127.0.0.1:port" to
// FILE. Runs until it is killed.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "bench/edge_io.h"
#include "bench/ga_wire.h"
#include "bench/raw_socket.h"
#include "secure_connection/rc4.h"
#include "tlv/tlv.h"

namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr uint32_t kWatchIn = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr uint32_t kWatchInOut = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
constexpr int64_t kAcceptPauseNs = 100'000'000;  // after running out of descriptors

struct Pair;

// One side of a relay. `pending` holds bytes read from the other side that
// this side could not take yet.
struct End {
  Pair* pair = nullptr;
  int fd = -1;
  bool readable = false;
  bool writable = true;
  bool watching_out = false;
  bool peer_ended = false;  // the peer's FIN is in (EPOLLRDHUP)
  bool read_done = false;
  bool write_shut = false;
  std::string pending;
};

enum class Stage { kRequest, kDialing, kRelay };

struct Pair {
  End client;
  End upstream;
  Stage stage = Stage::kRequest;
  bool dead = false;
  int64_t deadline_ns = 0;
  // The strangers' list: pairs that have not started relaying, oldest first.
  Pair* prev = nullptr;
  Pair* next = nullptr;
  std::string request;  // a request that came in pieces
};

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

uint32_t ReadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The destination of a decoded request body when the route is that one
// destination: next hops "0;" + destination, a 36-character session id.
std::optional<sockaddr_in> OneHopDestination(std::span<const uint8_t> body) {
  std::string_view session, nexthops, destination;
  size_t at = 0;
  while (at + tlv::TLVTLLength <= body.size()) {
    const uint16_t tag = static_cast<uint16_t>((body[at] << 8) | body[at + 1]);
    const uint32_t len = ReadU32(&body[at + 2]);
    at += tlv::TLVTLLength;
    if (len > body.size() - at) return std::nullopt;
    const std::string_view value(reinterpret_cast<const char*>(&body[at]), len);
    at += len;
    if (tag == tlv::AddrSessionId) session = value;
    if (tag == tlv::AddrNexthop) nexthops = value;
    if (tag == tlv::AddrDomain) destination = value;
  }
  const bool one_hop = at == body.size() && session.size() == 36 &&
                       nexthops.size() == destination.size() + 2 && nexthops.substr(0, 2) == "0;" &&
                       nexthops.substr(2) == destination;
  if (!one_hop) return std::nullopt;
  return bench::ParseIpv4Address(destination);
}

class LeanNode {
 public:
  LeanNode(int listen_fd, int epoll_fd, secure_connection::Rc4 fresh, std::vector<uint8_t> answer,
           int64_t request_ns)
      : listen_fd_(listen_fd),
        epoll_fd_(epoll_fd),
        fresh_(fresh),
        answer_(std::move(answer)),
        request_ns_(request_ns),
        buffer_(kChunk) {}

  [[noreturn]] void Run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      const int n =
          epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), TimeoutMs());
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          Accept();
          continue;
        }
        End& end = *static_cast<End*>(events[i].data.ptr);
        if (!end.pair->dead) OnEvent(end, events[i].events);
      }
      Expire();
      for (Pair* pair : graveyard_) delete pair;
      graveyard_.clear();
    }
  }

 private:
  int TimeoutMs() const {
    int64_t next = strangers_head_ != nullptr ? strangers_head_->deadline_ns : -1;
    if (accept_resume_ns_ != 0 && (next < 0 || accept_resume_ns_ < next)) next = accept_resume_ns_;
    if (next < 0) return -1;
    const int64_t wait = next - NowNs();
    return wait <= 0 ? 0 : static_cast<int>(wait / 1'000'000 + 1);
  }

  void Accept() {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The listener is level-triggered: stop watching it for a moment
        // rather than spin on a backlog it cannot take.
        epoll_event ev{};
        ev.data.ptr = nullptr;
        epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
        accept_resume_ns_ = NowNs() + kAcceptPauseNs;
      }
      return;
    }
    auto* pair = new Pair;
    pair->client.pair = pair->upstream.pair = pair;
    pair->client.fd = fd;
    if (!Watch(pair->client, kWatchIn, EPOLL_CTL_ADD)) {
      close(fd);
      delete pair;
      return;
    }
    pair->deadline_ns = NowNs() + request_ns_;
    pair->prev = strangers_tail_;
    (strangers_tail_ != nullptr ? strangers_tail_->next : strangers_head_) = pair;
    strangers_tail_ = pair;
  }

  void Expire() {
    const int64_t now = NowNs();
    if (accept_resume_ns_ != 0 && accept_resume_ns_ <= now) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = nullptr;
      epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
      accept_resume_ns_ = 0;
    }
    while (strangers_head_ != nullptr && strangers_head_->deadline_ns <= now) {
      Kill(*strangers_head_);
    }
  }

  void OnEvent(End& end, uint32_t events) {
    Pair& pair = *end.pair;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) end.readable = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) end.peer_ended = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) end.writable = true;
    switch (pair.stage) {
      case Stage::kRequest:
        if (end.readable) ReadRequest(pair);
        return;
      case Stage::kDialing:
        if (&end == &pair.upstream && (events & (EPOLLHUP | EPOLLERR))) {
          Kill(pair);  // refused or unreachable
        } else if (&end == &pair.upstream && end.writable) {
          Connected(pair);
        }
        return;
      case Stage::kRelay:
        Relay(pair);
        return;
    }
  }

  void ReadRequest(Pair& pair) {
    End& client = pair.client;
    while (client.readable) {
      const bench::EdgeRead r =
          bench::ReadEdge(client.fd, buffer_, client.readable, client.peer_ended);
      if (r.what == bench::EdgeRead::kEmpty) return;
      if (r.what != bench::EdgeRead::kData) {
        Kill(pair);
        return;
      }
      // The usual request arrives in one read and is taken from the loop's
      // buffer; only one that comes in pieces is collected per connection.
      std::span<uint8_t> data(buffer_.data(), r.n);
      if (!pair.request.empty()) {
        pair.request.append(reinterpret_cast<const char*>(data.data()), data.size());
        data = {reinterpret_cast<uint8_t*>(pair.request.data()), pair.request.size()};
      }
      size_t need = tlv::TLVTLLength;
      if (data.size() >= need) {
        uint8_t header[tlv::TLVTLLength];
        std::memcpy(header, data.data(), sizeof header);
        secure_connection::Rc4 rc4 = fresh_;
        rc4.XorKeyStream(header);
        const uint32_t length = ReadU32(header + 2);
        const uint16_t type = static_cast<uint16_t>((header[0] << 8) | header[1]);
        if (type != tlv::AddrPackTagV2 || length > tlv::TlvMaxPktLen) {
          Kill(pair);
          return;
        }
        need += length;
      }
      if (data.size() < need) {
        if (pair.request.empty())
          pair.request.assign(reinterpret_cast<char*>(data.data()), data.size());
        continue;
      }
      secure_connection::Rc4 rc4 = fresh_;
      rc4.XorKeyStream(data.first(need));
      const std::optional<sockaddr_in> dst =
          OneHopDestination(data.subspan(tlv::TLVTLLength, need - tlv::TLVTLLength));
      if (!dst) {
        Kill(pair);
        return;
      }
      // Bytes sent right behind the request wait for the upstream.
      pair.upstream.pending.assign(reinterpret_cast<char*>(data.data()) + need, data.size() - need);
      std::string().swap(pair.request);
      Dial(pair, *dst);
      return;
    }
  }

  void Dial(Pair& pair, const sockaddr_in& dst) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      Kill(pair);
      return;
    }
    pair.upstream.fd = fd;
    pair.upstream.writable = false;
    if ((connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != 0 &&
         errno != EINPROGRESS) ||
        !Watch(pair.upstream, kWatchInOut, EPOLL_CTL_ADD)) {
      Kill(pair);
      return;
    }
    pair.stage = Stage::kDialing;
  }

  void Connected(Pair& pair) {
    Unlist(pair);
    pair.stage = Stage::kRelay;
    End& client = pair.client;
    const ssize_t w = bench::SendEdge(client.fd, answer_.data(), answer_.size(), client.writable);
    if (w < 0) {
      Kill(pair);
      return;
    }
    const auto sent = static_cast<size_t>(w);
    if (sent < answer_.size()) {
      // The answer goes first: whatever the upstream sends queues behind it.
      client.pending.assign(reinterpret_cast<const char*>(answer_.data()) + sent,
                            answer_.size() - sent);
      client.writable = false;
      if (!WatchOut(client)) {
        Kill(pair);
        return;
      }
    }
    Relay(pair);
  }

  void Relay(Pair& pair) {
    if (!Pump(pair.client, pair.upstream) || !Pump(pair.upstream, pair.client)) {
      Kill(pair);
      return;
    }
    if (pair.client.write_shut && pair.upstream.write_shut) Kill(pair);
  }

  // Moves what `from` has to `to`, keeping what `to` cannot take yet.
  // False on an error that ends the pair.
  bool Pump(End& from, End& to) {
    if (!Flush(to)) return false;
    while (to.pending.empty() && from.readable && !from.read_done) {
      const bench::EdgeRead r = bench::ReadEdge(from.fd, buffer_, from.readable, from.peer_ended);
      if (r.what == bench::EdgeRead::kError) return false;
      if (r.what == bench::EdgeRead::kEnd) from.read_done = true;
      if (r.what != bench::EdgeRead::kData) break;
      const ssize_t w = to.writable ? bench::SendEdge(to.fd, buffer_.data(), r.n, to.writable) : 0;
      if (w < 0) return false;
      const auto sent = static_cast<size_t>(w);
      if (sent < r.n) {
        to.pending.assign(reinterpret_cast<char*>(buffer_.data()) + sent, r.n - sent);
        to.writable = false;
        if (!WatchOut(to)) return false;
      }
    }
    if (from.read_done && to.pending.empty() && !to.write_shut) {
      shutdown(to.fd, SHUT_WR);
      to.write_shut = true;
    }
    return true;
  }

  bool Flush(End& to) {
    if (!bench::FlushPending(to.fd, to.pending, to.writable)) return false;
    if (to.pending.empty() && to.pending.capacity() > 0) std::string().swap(to.pending);
    return to.pending.empty() || WatchOut(to);
  }

  bool WatchOut(End& end) {
    if (end.watching_out) return true;
    end.watching_out = true;
    return Watch(end, kWatchInOut, EPOLL_CTL_MOD);
  }

  bool Watch(End& end, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &end;
    if (events & EPOLLOUT) end.watching_out = true;
    return epoll_ctl(epoll_fd_, op, end.fd, &ev) == 0;
  }

  void Unlist(Pair& pair) {
    if (pair.stage == Stage::kRelay) return;
    (pair.prev != nullptr ? pair.prev->next : strangers_head_) = pair.next;
    (pair.next != nullptr ? pair.next->prev : strangers_tail_) = pair.prev;
    pair.prev = pair.next = nullptr;
  }

  // Closes both sides; the pair is freed after the current batch of events,
  // which may still name it.
  void Kill(Pair& pair) {
    Unlist(pair);
    pair.stage = Stage::kRelay;
    pair.dead = true;
    if (pair.client.fd >= 0) close(pair.client.fd);
    if (pair.upstream.fd >= 0) close(pair.upstream.fd);
    graveyard_.push_back(&pair);
  }

  const int listen_fd_;
  const int epoll_fd_;
  const secure_connection::Rc4 fresh_;  // the key schedule, copied per request
  const std::vector<uint8_t> answer_;
  const int64_t request_ns_;
  std::vector<uint8_t> buffer_;
  Pair* strangers_head_ = nullptr;
  Pair* strangers_tail_ = nullptr;
  int64_t accept_resume_ns_ = 0;
  std::vector<Pair*> graveyard_;
};

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags(argv[0]);
  std::string* addr_file = flags.String("addr-file", "", "file to write the listening address to");
  int64_t* request_seconds =
      flags.Int64("request-seconds", 3, "time a client has to send its whole request");
  base::ParseOrExit(flags, argc, argv);

  const char* key = std::getenv("SPEEDUP_HANDSHAKE_KEY");
  const std::string_view key_text = key != nullptr ? key : "";
  auto [fresh, err] = secure_connection::Rc4::New(
      {reinterpret_cast<const uint8_t*>(key_text.data()), key_text.size()});
  std::vector<uint8_t> answer = bench::TransformOpening(key_text, bench::GaOkResponsePacket());
  if (err || answer.empty() || addr_file->empty() || *request_seconds < 1) {
    std::fputs(
        "bench_lean_node: needs SPEEDUP_HANDSHAKE_KEY, -addr-file and -request-seconds >= 1\n",
        stderr);
    return 2;
  }

  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  const int listen_fd = epoll_fd < 0 ? -1 : bench::ListenInto(epoll_fd, EPOLLIN, *addr_file);
  if (listen_fd < 0) {
    std::perror("bench_lean_node");
    return 1;
  }
  LeanNode(listen_fd, epoll_fd, fresh, std::move(answer), *request_seconds * 1'000'000'000).Run();
}
