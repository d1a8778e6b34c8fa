#include "tool/speedup_node/relays.h"

#include <algorithm>
#include <functional>
#include <new>

namespace speedup_node {
Relays::Relays(base::Poller& poller, const RelayLoopOptions& options)
    : poller_(poller),
      limits_(options.limits),
      buffers_(options.copy_bytes, options.pipes, options.pipe_bytes) {}

namespace {

// A heap with the earliest entry on top.
constexpr auto kLater = std::greater<>();

// Entries beyond twice those left by the last sweep, before the next one:
// a sweep then costs a constant per entry made since.
constexpr size_t kTimerSlack = 64;

}  // namespace

base::MonoTime Relays::NextTimer() const {
  return timers_.empty() ? base::MonoTime{} : timers_.front().first;
}

void Relays::AddTimer(base::MonoTime due, uint64_t id) {
  timers_.emplace_back(due, id);
  std::push_heap(timers_.begin(), timers_.end(), kLater);
}

void Relays::SweepTimers() {
  if (timers_.size() <= 2 * timers_after_sweep_ + kTimerSlack) return;
  std::erase_if(timers_, [this](const Timer& t) { return !relays_.contains(t.second); });
  std::make_heap(timers_.begin(), timers_.end(), kLater);
  timers_after_sweep_ = timers_.size();
  // After a burst, the room it took goes back too.
  if (timers_.capacity() > 4 * timers_.size() + kTimerSlack) timers_.shrink_to_fit();
}

void Relays::Take(std::unique_ptr<RelayPair> pair) {
  const Registration none[2];
  Take(next_id_++, std::move(pair), none);
}

void Relays::Take(uint64_t id, std::unique_ptr<RelayPair> pair, const Registration registered[2]) {
  auto held = std::make_unique<Held>(id, std::move(pair), limits_, buffers_);
  Held& h = *held;
  for (int side : {Relay::kClient, Relay::kUpstream}) {
    h.watched[side] = registered[side].watched;
    h.interest[side] = static_cast<uint8_t>(registered[side].interest);
  }
  relays_.emplace(id, std::move(held));
  AddTimer(h.relay.IdleDeadline(), id);
  Watch(h);
  if (h.relay.Ended()) End(h);
}

void Relays::OnEvent(const base::Poller::Event& ev) {
  const uint64_t tag = ev.tag;
  auto it = relays_.find(tag / 2);
  if (it == relays_.end()) return;  // ended earlier in this round
  Held& h = *it->second;
  const base::MonoTime before = h.relay.IdleDeadline();
  h.relay.OnReady(static_cast<int>(tag % 2), ev.ready);
  if (!h.relay.Ended()) Watch(h);
  if (h.relay.Ended()) {
    End(h);
    return;
  }
  // The half-close limit can bring the deadline before the timer set for
  // it; this happens once per relay, so each has two timers at most.
  const base::MonoTime after = h.relay.IdleDeadline();
  try {
    if (after < before) AddTimer(after, h.id);
  } catch (const std::bad_alloc&) {
    // The relay's first timer still comes, and checks the shorter limit
    // then: late, but the relay stays bounded.
  }
}

void Relays::ExpireTimers(base::MonoTime now) {
  while (!timers_.empty() && timers_.front().first <= now) {
    const uint64_t id = timers_.front().second;
    std::pop_heap(timers_.begin(), timers_.end(), kLater);
    timers_.pop_back();
    auto it = relays_.find(id);
    if (it == relays_.end()) continue;
    Held& h = *it->second;
    h.relay.CheckIdle(now);
    if (h.relay.Ended()) {
      End(h);
    } else {
      AddTimer(h.relay.IdleDeadline(), id);
    }
  }
}

size_t Relays::CutAll() {
  const size_t n = relays_.size();
  for (auto& [id, held] : relays_) {
    Unwatch(*held);
    held->relay.Abort();
  }
  relays_.clear();
  timers_.clear();
  timers_after_sweep_ = 0;
  return n;
}

// Registers each side for what the relay waits for there. A side with
// nothing to wait for stays registered, quiet: changing what a
// registration waits for costs no call, and a hang-up there is reported
// once, not round after round.
void Relays::Watch(Held& h) {
  for (int side : {Relay::kClient, Relay::kUpstream}) {
    const uint32_t want = h.relay.Interest(side);
    base::Conn& conn = h.relay.conn(side);
    const uint64_t tag = h.id * 2 + static_cast<uint64_t>(side);
    base::Error err;
    if (want == 0 && !h.watched[side]) {
      // Nothing to wait for where nothing is registered: no call.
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

void Relays::Unwatch(Held& h) {
  for (int side : {Relay::kClient, Relay::kUpstream}) {
    // A connection the poller no longer has is all that matters here.
    if (h.watched[side]) (void)poller_.Remove(h.relay.conn(side));
    h.watched[side] = false;
  }
}

// Closing the connections ends their registrations; the poller only
// forgets its own records of them.
void Relays::End(Held& h) {
  for (int side : {Relay::kClient, Relay::kUpstream}) {
    if (h.watched[side]) poller_.Forget(h.relay.conn(side));
    h.watched[side] = false;
  }
  h.relay.Close();
  relays_.erase(h.id);
  SweepTimers();
}

}  // namespace speedup_node
