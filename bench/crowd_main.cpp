// bench_crowd: many connections to a relay, held open, from chosen
// loopback source addresses.
//
//   [SPEEDUP_HANDSHAKE_KEY=...] bench_crowd -relay A -mode relay|silent|garbage
//       [-dst SINK] [-sources 127.0.0.1,...] [-per-source K] [-opening M]
//       [-reconnect] [-seconds S] [-ready-file F] [-ready-within R]
//
//   relay    each connection opens a relay (with -dst, by a GA handshake
//            naming SINK, an echo sink), sends 16 bytes, reads them back and
//            then stays idle
//   silent   each connection sends nothing: a stranger that holds a place
//   garbage  each connection sends 64 random bytes, then reads whatever
//            comes back
//
// K connections per source address, all started at once, or with -opening
// at most M of them being opened at any time (so that a relay's cost per
// idle connection is not mixed with what a burst of openings leaves
// behind). With -reconnect a connection that the relay closes (or that
// fails) is opened again at once from the same address, so the crowd
// presses as hard as it can. Once every first connection has opened or
// failed (or after R seconds, default 10), writes a key=value line to F;
// then runs until -seconds have passed or SIGTERM, and prints a last line:
// connections opened (connected, and for relays echoed), dropped by the
// relay, failed, open now and at most.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/flags.h"
#include "base/format.h"
#include "bench/load_support.h"
#include "bench/raw_socket.h"

namespace {

enum class Mode { kRelay, kSilent, kGarbage };
enum class Step { kIdle, kConnecting, kAnswer, kEcho, kHeld };

constexpr size_t kPingBytes = 16;
constexpr uint8_t kPing[kPingBytes] = {'h', 'e', 'l', 'd', '-', 'o', 'p', 'e',
                                       'n', '-', 'r', 'e', 'l', 'a', 'y', '!'};

volatile std::sig_atomic_t stop_requested = 0;
void RequestStop(int) {
  stop_requested = 1;
}

struct Slot {
  int fd = -1;
  size_t source = 0;
  Step step = Step::kIdle;
  size_t got = 0;
  bool started = false;
  bool first = true;  // still the first connection of this slot
  uint8_t in[64];
};

struct Counts {
  int64_t opened = 0;
  int64_t dropped = 0;
  int64_t failed = 0;
  int64_t open_now = 0;
  int64_t peak_open = 0;
  int64_t first_pending = 0;  // first connections neither open nor failed yet
  int64_t first_opening = 0;  // first connections started and not yet settled
};

class Crowd {
 public:
  Crowd(Mode mode, const sockaddr_in& relay, std::vector<in_addr> sources, bench::GaOpening opening,
        bool reconnect, int epoll_fd)
      : mode_(mode),
        relay_(relay),
        sources_(std::move(sources)),
        opening_(std::move(opening)),
        reconnect_(reconnect),
        epoll_fd_(epoll_fd) {
    if (getrandom(garbage_, sizeof garbage_, 0) != static_cast<ssize_t>(sizeof garbage_)) {
      for (size_t i = 0; i < sizeof garbage_; ++i) garbage_[i] = static_cast<uint8_t>(i * 151 + 7);
    }
  }

  // Starts first connections while fewer than `opening` are in progress.
  void StartMore(std::vector<Slot>& slots, int64_t opening) {
    while (next_first_ < slots.size() && counts_.first_opening < opening) {
      Slot& s = slots[next_first_++];
      s.started = true;
      ++counts_.first_opening;
      Start(s);
    }
  }

  void Start(Slot& s) {
    s.fd = bench::StartConnect(relay_, &sources_[s.source]);
    s.got = 0;
    if (s.fd < 0) {
      s.step = Step::kIdle;  // the next sweep tries again
      return;
    }
    s.step = Step::kConnecting;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &s;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, s.fd, &ev) != 0) {
      close(s.fd);
      s.fd = -1;
      s.step = Step::kIdle;
    }
  }

  void OnEvent(Slot& s, uint32_t events) {
    if (s.fd < 0) return;
    if (s.step == Step::kConnecting) {
      if (events & (EPOLLERR | EPOLLHUP)) return End(s, false);
      if (!(events & EPOLLOUT)) return;
      switch (mode_) {
        case Mode::kRelay:
          if (!opening_.handshake()) {
            if (!Send(s, {kPing, kPingBytes})) return End(s, false);
            s.step = Step::kEcho;
          } else {
            if (!Send(s, opening_.NextRequest())) return End(s, false);
            s.step = Step::kAnswer;
          }
          break;
        case Mode::kGarbage:
          if (!Send(s, {garbage_, sizeof garbage_})) return End(s, false);
          Opened(s);
          break;
        case Mode::kSilent:
          Opened(s);
          break;
      }
    }
    if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) return;
    for (;;) {
      if (s.step == Step::kHeld) {
        // Whatever comes is read and dropped; the end of stream is the
        // relay letting go.
        const ssize_t n = read(s.fd, s.in, sizeof s.in);
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) return End(s, true);
        continue;
      }
      const size_t want = s.step == Step::kAnswer ? opening_.ExpectedAnswer().size() : kPingBytes;
      const ssize_t n = read(s.fd, s.in + s.got, want - s.got);
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) return End(s, false);
      s.got += static_cast<size_t>(n);
      if (s.got < want) continue;
      if (s.step == Step::kAnswer) {
        if (std::memcmp(s.in, opening_.ExpectedAnswer().data(), want) != 0 ||
            !Send(s, {kPing, kPingBytes})) {
          return End(s, false);
        }
        s.step = Step::kEcho;
        s.got = 0;
        continue;
      }
      if (std::memcmp(s.in, kPing, kPingBytes) != 0) return End(s, false);
      Opened(s);
    }
  }

  // Opens again what could not even start a connect.
  void Sweep(std::vector<Slot>& slots) {
    for (Slot& s : slots) {
      if (s.started && s.step == Step::kIdle && (reconnect_ || s.first)) Start(s);
    }
  }

  void CloseAll(std::vector<Slot>& slots) {
    for (Slot& s : slots) {
      if (s.fd >= 0) close(s.fd);
      s.fd = -1;
    }
  }

  Counts& counts() { return counts_; }

 private:
  static bool Send(Slot& s, std::span<const uint8_t> bytes) {
    return send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  void Opened(Slot& s) {
    s.step = Step::kHeld;
    ++counts_.opened;
    counts_.peak_open = std::max(counts_.peak_open, ++counts_.open_now);
    SettleFirst(s);
  }

  // The connection ends: dropped by the relay once it was open, failed
  // before that.
  void End(Slot& s, bool was_open) {
    if (was_open) {
      ++counts_.dropped;
      --counts_.open_now;
    } else {
      ++counts_.failed;
    }
    SettleFirst(s);
    close(s.fd);
    s.fd = -1;
    s.step = Step::kIdle;
    if (reconnect_) Start(s);
  }

  void SettleFirst(Slot& s) {
    if (!s.first) return;
    s.first = false;
    --counts_.first_pending;
    --counts_.first_opening;
  }

  const Mode mode_;
  const sockaddr_in relay_;
  const std::vector<in_addr> sources_;
  bench::GaOpening opening_;
  const bool reconnect_;
  const int epoll_fd_;
  uint8_t garbage_[64];
  Counts counts_;
  size_t next_first_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags(argv[0]);
  std::string* relay_text = flags.String("relay", "", "relay address, 127.0.0.1:port");
  std::string* mode_name = flags.String("mode", "silent", "relay, silent or garbage");
  std::string* dst = flags.String("dst", "", "relay mode with a GA handshake: the echo sink");
  std::string* sources_text =
      flags.String("sources", "127.0.0.1", "comma-separated source addresses");
  int64_t* per_source = flags.Int64("per-source", 1, "connections per source address");
  int64_t* opening_at_once =
      flags.Int64("opening", 0, "connections being opened at once at most (0: all)");
  bool* reconnect = flags.Bool("reconnect", false, "open again what the relay closes");
  int64_t* seconds = flags.Int64("seconds", 60, "how long to run at most");
  std::string* ready_file = flags.String("ready-file", "", "written once all have opened");
  int64_t* ready_within =
      flags.Int64("ready-within", 10, "seconds after which F is written anyway");
  base::ParseOrExit(flags, argc, argv);

  Mode mode = Mode::kSilent;
  if (*mode_name == "relay")
    mode = Mode::kRelay;
  else if (*mode_name == "silent")
    mode = Mode::kSilent;
  else if (*mode_name == "garbage")
    mode = Mode::kGarbage;
  else
    mode_name->clear();
  auto made = bench::GaOpening::FromEnvironment(*dst);
  if (!made) {
    std::fputs("bench_crowd: -dst needs a usable SPEEDUP_HANDSHAKE_KEY\n", stderr);
    return 2;
  }
  bench::GaOpening opening = std::move(*made);
  const std::optional<sockaddr_in> relay = bench::ParseIpv4Address(*relay_text);
  const auto sources = bench::ParseSources(*sources_text);
  if (mode_name->empty() || !relay || !sources || *per_source < 1 || *opening_at_once < 0 ||
      *per_source * static_cast<int64_t>(sources->size()) > 60000 || *seconds < 1 ||
      *seconds > 3600 || *ready_within < 1) {
    std::fputs(
        "bench_crowd: needs -mode relay|silent|garbage, -relay ip:port, -sources of IPv4 "
        "addresses, -per-source >= 1 (60000 connections at most), -seconds 1..3600\n",
        stderr);
    return 2;
  }
  signal(SIGTERM, RequestStop);
  signal(SIGINT, RequestStop);

  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    std::perror("bench_crowd: epoll_create1");
    return 1;
  }
  Crowd crowd(mode, *relay, *sources, std::move(opening), *reconnect, epoll_fd);
  std::vector<Slot> slots(sources->size() * static_cast<size_t>(*per_source));
  crowd.counts().first_pending = static_cast<int64_t>(slots.size());
  const int64_t start = bench::NowNs();
  for (size_t i = 0; i < slots.size(); ++i) slots[i].source = i % sources->size();
  const int64_t opening_limit =
      *opening_at_once > 0 ? *opening_at_once : static_cast<int64_t>(slots.size());
  crowd.StartMore(slots, opening_limit);

  const int64_t end = start + *seconds * 1'000'000'000;
  const int64_t ready_by = start + *ready_within * 1'000'000'000;
  bool ready = ready_file->empty();
  std::vector<epoll_event> events(1024);
  int64_t last_sweep = start;
  while (stop_requested == 0 && bench::NowNs() < end) {
    const int n = epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 10);
    for (int i = 0; i < n; ++i) {
      crowd.OnEvent(*static_cast<Slot*>(events[i].data.ptr), events[i].events);
    }
    crowd.StartMore(slots, opening_limit);
    const int64_t now = bench::NowNs();
    if (now - last_sweep >= 10'000'000) {
      crowd.Sweep(slots);
      last_sweep = now;
    }
    const Counts& c = crowd.counts();
    if (!ready && (c.first_pending == 0 || now >= ready_by)) {
      ready = true;
      (void)base::WriteFileAtomically(
          *ready_file,
          base::Sprintf("ready open_now=%d failed=%d pending=%d seconds=%.3f\n", c.open_now,
                        c.failed, c.first_pending, static_cast<double>(now - start) / 1e9));
    }
  }
  const Counts& c = crowd.counts();
  base::Printf(
      "crowd mode=%s connections=%d opened=%d dropped=%d failed=%d open_now=%d "
      "peak_open=%d seconds=%.3f\n",
      *mode_name, slots.size(), c.opened, c.dropped, c.failed, c.open_now, c.peak_open,
      static_cast<double>(bench::NowNs() - start) / 1e9);
  crowd.CloseAll(slots);
  return 0;
}
