#include "tool/speedup_node/relay.h"

#include <array>
#include <functional>
#include <new>
#include <queue>
#include <span>
#include <system_error>
#include <unordered_map>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "tool/speedup_node/request.h"

namespace speedup_node {
namespace {

constexpr size_t kMaxEvents = 256;
constexpr int kClient = 0;
constexpr int kUpstream = 1;

// Made before it is needed: there may be no memory for it then.
const base::Error ErrOutOfMemory = base::Error::New("out of memory");

// A line the loop writes; without memory for it the line is lost, never
// the loop.
template <class... A>
void Log(base::log::Level level, std::string_view format, const A&... args) noexcept {
  try {
    base::log::Write(level, base::Sprintf(format, args...));
  } catch (const std::bad_alloc&) {
  }
}

// One pair as the loop holds it. flow[s] carries the bytes read from
// conn(s) to conn(1 - s): flow[kClient] is "up", flow[kUpstream] "down".
struct Relay {
  struct Flow {
    std::vector<uint8_t> pending;  // read but not yet taken by the other side
    size_t offset = 0;             // of pending, what was written already
    bool eof = false;              // the reading side has ended
    bool shut = false;             // ... and the end was passed on
    uint64_t bytes = 0;
  };

  uint64_t id = 0;
  std::unique_ptr<RelayPair> pair;
  Flow flow[2];
  uint32_t interest[2] = {0, 0};
  bool watched[2] = {false, false};
  base::MonoTime last;  // the latest byte either way

  base::Conn& conn(int side) { return side == kClient ? *pair->client : *pair->upstream; }
  bool Done() const { return flow[0].shut && flow[1].shut; }
};

// What the loop does with its relays, apart from the waiting.
class Relays {
 public:
  Relays(base::Poller& poller, std::chrono::milliseconds idle, size_t chunk)
      : poller_(poller), idle_(idle), scratch_(chunk) {}

  size_t size() const { return relays_.size(); }
  base::MonoTime NextTimer() const {
    return timers_.empty() ? base::MonoTime{} : timers_.top().first;
  }

  void Take(std::unique_ptr<RelayPair> pair) {
    auto relay = std::make_unique<Relay>();
    relay->id = next_id_++;
    relay->pair = std::move(pair);
    relay->last = base::MonoNow();
    Relay& r = *relay;
    relays_.emplace(r.id, std::move(relay));
    timers_.emplace(r.last + idle_, r.id);
    Watch(r);
  }

  void OnEvent(const base::Poller::Event& ev) {
    auto it = relays_.find(ev.tag / 2);
    if (it == relays_.end()) return;  // ended earlier in this round
    Relay& r = *it->second;
    const int side = static_cast<int>(ev.tag % 2);
    try {
      if ((ev.ready & base::Poller::kWrite) && !r.flow[1 - side].pending.empty()) {
        if (!Drain(r, 1 - side)) return;
      }
      if ((ev.ready & base::Poller::kRead) && CanRead(r, side)) {
        if (!Pump(r, side)) return;
      }
      if (r.Done()) {
        Finish(r);
      } else {
        Watch(r);
      }
    } catch (const std::bad_alloc&) {
      Cut(r, ErrOutOfMemory);
    }
  }

  // Allocates nothing: a timer put back takes the place of the one taken.
  void ExpireTimers(base::MonoTime now) {
    while (!timers_.empty() && timers_.top().first <= now) {
      const uint64_t id = timers_.top().second;
      timers_.pop();
      auto it = relays_.find(id);
      if (it == relays_.end()) continue;
      Relay& r = *it->second;
      const base::MonoTime expiry = r.last + idle_;
      if (expiry <= now) {
        Cut(r, base::Errorf("idle for %dms", idle_.count()));
      } else {
        timers_.emplace(expiry, id);
      }
    }
  }

  // Cuts every relay without a line each; returns how many there were.
  size_t CutAll() {
    const size_t n = relays_.size();
    for (auto& [id, relay] : relays_) Close(*relay, true);
    relays_.clear();
    return n;
  }

 private:
  static bool CanRead(const Relay& r, int side) {
    return !r.flow[side].eof && r.flow[side].pending.empty();
  }

  // Reads once from `side` and passes the bytes on; false when that ended
  // the relay.
  bool Pump(Relay& r, int side) {
    Relay::Flow& f = r.flow[side];
    base::Conn& to = r.conn(1 - side);
    const base::IoResult got = base::ReadNow(r.conn(side), scratch_);
    if (got.n > 0) {
      r.last = base::MonoNow();
      f.bytes += got.n;
      const std::span<const uint8_t> bytes(scratch_.data(), got.n);
      const base::IoResult put = base::WriteNow(to, bytes);
      if (put.err && !put.err.Is(base::ErrWouldBlock)) return Cut(r, put.err);
      if (put.n < got.n) {
        // Reading this way pauses until the other side has taken these.
        f.pending.assign(bytes.begin() + static_cast<ptrdiff_t>(put.n), bytes.end());
        f.offset = 0;
      }
      return true;
    }
    if (got.err.Is(base::ErrEOF)) {
      f.eof = true;
      if (f.pending.empty()) PassEnd(r, side);
      return true;
    }
    if (got.err.Is(base::ErrWouldBlock)) return true;
    return Cut(r, got.err);
  }

  // Writes what flow `flow` holds back to its receiving side; false when
  // that ended the relay.
  bool Drain(Relay& r, int flow) {
    Relay::Flow& f = r.flow[flow];
    const std::span<const uint8_t> rest(f.pending.data() + f.offset, f.pending.size() - f.offset);
    const base::IoResult put = base::WriteNow(r.conn(1 - flow), rest);
    if (put.err && !put.err.Is(base::ErrWouldBlock)) return Cut(r, put.err);
    if (put.n > 0) r.last = base::MonoNow();
    f.offset += put.n;
    if (f.offset == f.pending.size()) {
      std::vector<uint8_t>().swap(f.pending);  // an idle relay keeps no buffer
      f.offset = 0;
      if (f.eof) PassEnd(r, flow);
    }
    return true;
  }

  // The end of stream of flow `flow` reaches its receiving side.
  void PassEnd(Relay& r, int flow) {
    // A peer already gone shows in the other direction's next read or write.
    (void)r.conn(1 - flow).CloseWrite();
    r.flow[flow].shut = true;
  }

  // Registers each side for what the relay needs of it now. A side with
  // nothing to wait for is left out altogether: hang-ups are reported
  // whatever the interest, and one the relay cannot act on yet would wake
  // the loop over and over.
  void Watch(Relay& r) {
    for (int side : {kClient, kUpstream}) {
      uint32_t want = 0;
      if (CanRead(r, side)) want |= base::Poller::kRead;
      if (!r.flow[1 - side].pending.empty()) want |= base::Poller::kWrite;
      base::Error err;
      if (want == 0) {
        if (r.watched[side]) err = poller_.Remove(r.conn(side));
        r.watched[side] = false;
      } else if (!r.watched[side]) {
        err = poller_.Add(r.conn(side), want, r.id * 2 + static_cast<uint64_t>(side));
        r.watched[side] = !err;
      } else if (want != r.interest[side]) {
        err = poller_.Modify(r.conn(side), want, r.id * 2 + static_cast<uint64_t>(side));
      }
      if (err) {
        Cut(r, err);
        return;
      }
      r.interest[side] = want;
    }
  }

  void Finish(Relay& r) {
    const RelayPair& p = *r.pair;
    Log(base::log::Level::kInfo, "[%v] conn %v => %v done, hops:%v, up:%v, down:%v, duration:%vms",
        LogLabel(p.session), p.from, LogLabel(p.dst), p.hops, r.flow[kClient].bytes,
        r.flow[kUpstream].bytes, DurationMs(p));
    Close(r, false);
    relays_.erase(r.id);
  }

  // Always false, for the callers' "return Cut(...)".
  bool Cut(Relay& r, const base::Error& err) {
    const RelayPair& p = *r.pair;
    Log(base::log::Level::kWarning,
        "[%v] conn %v => %v cut, hops:%v, up:%v, down:%v, duration:%vms, err:%v",
        LogLabel(p.session), p.from, LogLabel(p.dst), p.hops, r.flow[kClient].bytes,
        r.flow[kUpstream].bytes, DurationMs(p), err);
    Close(r, true);
    relays_.erase(r.id);
    return false;
  }

  void Close(Relay& r, bool reset) {
    for (int side : {kClient, kUpstream}) {
      // A connection the poller no longer has is all that matters here.
      if (r.watched[side]) (void)poller_.Remove(r.conn(side));
      r.watched[side] = false;
      // Nobody is left to tell of a failed close.
      (void)(reset ? r.conn(side).CloseReset() : r.conn(side).Close());
    }
  }

  static int64_t DurationMs(const RelayPair& p) {
    return (base::MonotonicNanos() - p.start_ns) / 1000000;
  }

  base::Poller& poller_;
  const std::chrono::milliseconds idle_;
  std::vector<uint8_t> scratch_;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Relay>> relays_;
  using Timer = std::pair<base::MonoTime, uint64_t>;
  // One entry per relay, for its idle limit as it stood when the entry was
  // made; traffic since only moves the limit, checked when the entry is due.
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
};

void CutPair(RelayPair& pair) {
  // Cut off before it started: the peers must not take it for a clean end.
  if (pair.client) (void)pair.client->CloseReset();
  if (pair.upstream) (void)pair.upstream->CloseReset();
}

}  // namespace

base::Result<std::unique_ptr<RelayLoop>> RelayLoop::Start(std::chrono::milliseconds idle,
                                                          size_t chunk) {
  auto [poller, err] = base::Poller::New();
  if (err) return {nullptr, err};
  std::unique_ptr<RelayLoop> loop(new RelayLoop(std::move(poller), idle, chunk));
  try {
    loop->thread_ = std::thread([l = loop.get()] { l->Run(); });
  } catch (const std::system_error& e) {
    return {nullptr, base::Errorf("cannot start the relay thread: %s", e.what())};
  }
  return {std::move(loop), base::Error()};
}

RelayLoop::RelayLoop(std::unique_ptr<base::Poller> poller, std::chrono::milliseconds idle,
                     size_t chunk)
    : poller_(std::move(poller)), idle_(idle), chunk_(chunk) {}

RelayLoop::~RelayLoop() {
  Stop();
}

void RelayLoop::Add(std::unique_ptr<RelayPair> pair) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopped_) {
      inbox_.push_back(std::move(pair));
      pair = nullptr;
    }
  }
  if (pair) {
    CutPair(*pair);
    return;
  }
  poller_->Wake();
}

size_t RelayLoop::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_ + inbox_.size();
}

void RelayLoop::Stop() {
  std::lock_guard<std::mutex> stop_lock(stop_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  poller_->Wake();
  if (thread_.joinable()) thread_.join();
}

void RelayLoop::Run() {
  Relays relays(*poller_, idle_, chunk_);
  std::array<base::Poller::Event, kMaxEvents> events;
  std::vector<std::unique_ptr<RelayPair>> arrived;
  for (;;) {
    const base::Poller::WaitResult w = poller_->Wait(relays.NextTimer(), events);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (w.err) Log(base::log::Level::kError, "relay loop: %v; cutting its relays", w.err);
      if (w.stopped || w.err) stopped_ = true;
      if (stopped_) break;
      arrived.swap(inbox_);
    }
    for (std::unique_ptr<RelayPair>& pair : arrived) {
      try {
        relays.Take(std::move(pair));
      } catch (const std::bad_alloc&) {
        if (pair) CutPair(*pair);
        Log(base::log::Level::kWarning, "a relay could not start: out of memory");
      }
    }
    arrived.clear();
    for (size_t i = 0; i < w.count; ++i) relays.OnEvent(events[i]);
    relays.ExpireTimers(base::MonoNow());
    std::lock_guard<std::mutex> lock(mu_);
    running_ = relays.size();
  }
  std::vector<std::unique_ptr<RelayPair>> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(inbox_);
  }
  for (std::unique_ptr<RelayPair>& pair : left) CutPair(*pair);
  const size_t cut = relays.CutAll() + left.size();
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = 0;
  }
  if (cut > 0) Log(base::log::Level::kInfo, "relays cut by the stop: %v", cut);
}

}  // namespace speedup_node
