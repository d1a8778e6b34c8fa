#include "tool/speedup_node/relay.h"

#include <array>
#include <functional>
#include <new>
#include <queue>
#include <system_error>
#include <unordered_map>

#include "base/clock.h"
#include "base/log_queue.h"
#include "tool/speedup_node/loop_log.h"

namespace speedup_node {
namespace {

constexpr size_t kMaxEvents = 256;

// The relays of one loop, with their registrations and idle timers.
class Relays {
 public:
  Relays(base::Poller& poller, const RelayLoopOptions& options)
      : poller_(poller),
        limits_(options.limits),
        buffers_(options.copy_bytes, options.pipes, options.pipe_bytes) {}

  size_t size() const { return relays_.size(); }
  size_t pipes() const { return buffers_.pipes.Made(); }
  base::MonoTime NextTimer() const {
    return timers_.empty() ? base::MonoTime{} : timers_.top().first;
  }

  void Take(std::unique_ptr<RelayPair> pair) {
    const uint64_t id = next_id_++;
    auto held = std::make_unique<Held>(id, std::move(pair), limits_, buffers_);
    Held& h = *held;
    relays_.emplace(id, std::move(held));
    timers_.emplace(h.relay.IdleDeadline(), id);
    Watch(h);
    if (h.relay.Ended()) End(h);
  }

  void OnEvent(const base::Poller::Event& ev) {
    auto it = relays_.find(ev.tag / 2);
    if (it == relays_.end()) return;  // ended earlier in this round
    Held& h = *it->second;
    const base::MonoTime before = h.relay.IdleDeadline();
    h.relay.OnReady(static_cast<int>(ev.tag % 2), ev.ready);
    if (!h.relay.Ended()) Watch(h);
    if (h.relay.Ended()) {
      End(h);
      return;
    }
    // The half-close limit can bring the deadline before the timer set for
    // it; this happens once per relay, so each has two timers at most.
    const base::MonoTime after = h.relay.IdleDeadline();
    try {
      if (after < before) timers_.emplace(after, h.id);
    } catch (const std::bad_alloc&) {
      // The relay's first timer still comes, and checks the shorter limit
      // then: late, but the relay stays bounded.
    }
  }

  // Allocates nothing: a timer put back takes the place of the one taken.
  void ExpireTimers(base::MonoTime now) {
    while (!timers_.empty() && timers_.top().first <= now) {
      const uint64_t id = timers_.top().second;
      timers_.pop();
      auto it = relays_.find(id);
      if (it == relays_.end()) continue;
      Held& h = *it->second;
      h.relay.CheckIdle(now);
      if (h.relay.Ended()) {
        End(h);
      } else {
        timers_.emplace(h.relay.IdleDeadline(), id);
      }
    }
  }

  // Cuts every relay without a line each; returns how many there were.
  size_t CutAll() {
    const size_t n = relays_.size();
    for (auto& [id, held] : relays_) {
      Unwatch(*held);
      held->relay.Abort();
    }
    relays_.clear();
    return n;
  }

 private:
  struct Held {
    Held(uint64_t relay_id, std::unique_ptr<RelayPair> pair, const RelayLimits& limits,
         RelayBuffers& buffers)
        : id(relay_id), relay(std::move(pair), limits, buffers) {}
    const uint64_t id;
    Relay relay;
    uint8_t interest[2] = {0, 0};  // Poller bits; kept small, as the relay is
    bool watched[2] = {false, false};
  };

  // Registers each side for what the relay waits for there. A side with
  // nothing to wait for is left out altogether: hang-ups are reported
  // whatever the interest, and one the relay cannot act on yet would wake
  // the loop over and over.
  void Watch(Held& h) {
    for (int side : {Relay::kClient, Relay::kUpstream}) {
      const uint32_t want = h.relay.Interest(side);
      base::Conn& conn = h.relay.conn(side);
      const uint64_t tag = h.id * 2 + static_cast<uint64_t>(side);
      base::Error err;
      if (want == 0) {
        if (h.watched[side]) err = poller_.Remove(conn);
        h.watched[side] = false;
      } else if (!h.watched[side]) {
        err = poller_.Add(conn, want, tag);
        h.watched[side] = !err;
      } else if (want != h.interest[side]) {
        err = poller_.Modify(conn, want, tag);
      }
      if (err) {
        h.relay.Cut(err);
        return;
      }
      h.interest[side] = static_cast<uint8_t>(want);
    }
  }

  void Unwatch(Held& h) {
    for (int side : {Relay::kClient, Relay::kUpstream}) {
      // A connection the poller no longer has is all that matters here.
      if (h.watched[side]) (void)poller_.Remove(h.relay.conn(side));
      h.watched[side] = false;
    }
  }

  // Closing the connections ends their registrations; the poller only
  // forgets its own records of them.
  void End(Held& h) {
    for (int side : {Relay::kClient, Relay::kUpstream}) {
      if (h.watched[side]) poller_.Forget(h.relay.conn(side));
      h.watched[side] = false;
    }
    h.relay.Close();
    relays_.erase(h.id);
  }

  base::Poller& poller_;
  const RelayLimits limits_;
  RelayBuffers buffers_;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Held>> relays_;
  using Timer = std::pair<base::MonoTime, uint64_t>;
  // Entries for the idle limits as they stood when each was made; traffic
  // since only moves a limit later, checked when the entry is due.
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
};

void CutPair(RelayPair& pair) {
  // Cut off before it started: the peers must not take it for a clean end.
  if (pair.client) (void)pair.client->CloseReset();
  if (pair.upstream) (void)pair.upstream->CloseReset();
}

}  // namespace

base::Result<std::unique_ptr<RelayLoop>> RelayLoop::Start(const RelayLoopOptions& options) {
  auto [poller, err] = base::Poller::New();
  if (err) return {nullptr, err};
  std::unique_ptr<RelayLoop> loop(new RelayLoop(std::move(poller), options));
  try {
    loop->thread_ = std::thread([l = loop.get()] { l->Run(); });
  } catch (const std::system_error& e) {
    return {nullptr, base::Errorf("cannot start the relay thread: %s", e.what())};
  }
  return {std::move(loop), base::Error()};
}

RelayLoop::RelayLoop(std::unique_ptr<base::Poller> poller, const RelayLoopOptions& options)
    : poller_(std::move(poller)), options_(options) {}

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

size_t RelayLoop::Pipes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pipes_;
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
  Relays relays(*poller_, options_);
  std::array<base::Poller::Event, kMaxEvents> events;
  std::vector<std::unique_ptr<RelayPair>> arrived;
  for (;;) {
    const base::Poller::WaitResult w = poller_->Wait(relays.NextTimer(), events);
    const base::log::HoldWakeups hold;  // one wake-up of the log writer per round
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (w.err) LoopLog(base::log::Level::kError, "relay loop: %v; cutting its relays", w.err);
      if (w.stopped || w.err) stopped_ = true;
      if (stopped_) break;
      arrived.swap(inbox_);
    }
    for (std::unique_ptr<RelayPair>& pair : arrived) {
      try {
        relays.Take(std::move(pair));
      } catch (const std::bad_alloc&) {
        if (pair) CutPair(*pair);
        LoopLog(base::log::Level::kWarning, "a relay could not start: out of memory");
      }
    }
    arrived.clear();
    for (size_t i = 0; i < w.count; ++i) relays.OnEvent(events[i]);
    relays.ExpireTimers(base::MonoNow());
    std::lock_guard<std::mutex> lock(mu_);
    running_ = relays.size();
    pipes_ = relays.pipes();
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
  if (cut > 0) LoopLog(base::log::Level::kInfo, "relays cut by the stop: %v", cut);
}

}  // namespace speedup_node
