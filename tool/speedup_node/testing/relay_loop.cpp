/*
 * Relays pairs of connections on one thread of its own. Pairs handed over from other threads queue
 * in an inbox under mu_; the thread swaps them out and feeds them to a Relays object that lives on
 * its stack, so relaying itself needs no lock. After each round it publishes its counts under mu_
 * for the getters. The stopped_ flag, guarded by the same mutex, settles who cuts a late pair: Add
 * once it is set, the thread's last sweep otherwise.
 */
#include "tool/speedup_node/testing/relay_loop.h"

#include <array>
#include <new>
#include <system_error>

#include "base/clock.h"
#include "base/log_queue.h"
#include "tool/speedup_node/loop_log.h"

namespace speedup_node {
namespace {

constexpr size_t kMaxEvents = 256;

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
    // The raw pointer stays valid when the unique_ptr is moved to the caller, and the destructor
    // joins the thread before the members go.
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
  // Still set only if the loop had stopped; the pair is closed here, outside mu_.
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

size_t RelayLoop::Timers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return timers_;
}

void RelayLoop::Stop() {
  // Held across the join, which mu_ must not be: Run locks mu_ on its way out and would deadlock.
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
      // Leaves the inbox untouched for the sweep after the loop.
      if (stopped_) break;
      arrived.swap(inbox_);
    }
    for (std::unique_ptr<RelayPair>& pair : arrived) {
      try {
        relays.Take(std::move(pair));
      } catch (const std::bad_alloc&) {
        // Null if the pair was already moved from when the allocation failed.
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
    timers_ = relays.timers();
  }
  std::vector<std::unique_ptr<RelayPair>> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // stopped_ is set by now, so Add queues nothing after this swap.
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
