// The relays of one event loop, with their registrations in the loop's
// poller and their idle timers: what a loop that relays pairs runs, apart
// from the waiting. The loop passes on the poller's events for the relays'
// tags (from tag_base on) and calls ExpireTimers each round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/poller.h"
#include "tool/speedup_node/pair_relay.h"

namespace speedup_node {

struct RelayLoopOptions {
  RelayLimits limits;
  // The most copied at once, when a pair has no pipe to splice through.
  size_t copy_bytes = 64 * 1024;
  // Pipes the loop may make for splicing (two descriptors each); 0 copies
  // every byte.
  size_t pipes = 16;
  // What each pipe is asked to hold. Larger pipes take fewer calls per
  // byte (BENCHMARKS.md), but the kernel counts their size against the
  // user's pipe memory (/proc/sys/fs/pipe-user-pages-soft, 64 MiB by
  // default) and beyond it gives new pipes of that user two pages only.
  size_t pipe_bytes = 512 * 1024;
};

class Relays {
 public:
  // A relay's two connections are watched under the tags id * 2 + side
  // (Relay::kClient, Relay::kUpstream).
  explicit Relays(base::Poller& poller, const RelayLoopOptions& options);
  Relays(const Relays&) = delete;
  Relays& operator=(const Relays&) = delete;

  size_t size() const { return relays_.size(); }
  size_t pipes() const { return buffers_.pipes.Made(); }
  // Idle timers held, those of relays that have ended included: at most
  // about twice those of the relays open, plus a few dozen, whatever the
  // idle limit and however many relays have ended.
  size_t timers() const { return timers_.size(); }
  // The earliest idle timer; zero when there is none.
  base::MonoTime NextTimer() const;

  // How the poller watches a connection handed over: under the tag the
  // relay will use, for `interest` (Poller bits), or not at all.
  struct Registration {
    bool watched = false;
    uint32_t interest = 0;
  };
  // Starts relaying `pair` under an id of the relays' own.
  void Take(std::unique_ptr<RelayPair> pair);
  // Starts relaying `pair` under `id`, which the caller keeps unique among
  // the relays and its own tags; `registered` tells, for each side, how
  // the poller watches it already, so that a side registered for the
  // session is not registered again.
  void Take(uint64_t id, std::unique_ptr<RelayPair> pair, const Registration registered[2]);
  // An event for a relay's tag; one for no relay (ended earlier in the
  // round, or another's tag) is ignored.
  void OnEvent(const base::Poller::Event& ev);
  // Throws nothing: a timer put back takes the place of the one taken,
  // and room given back after a burst is kept when memory is short.
  void ExpireTimers(base::MonoTime now);
  // Cuts every relay without a line each; returns how many there were.
  size_t CutAll();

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

  void Watch(Held& h);
  void Unwatch(Held& h);
  void End(Held& h);
  void AddTimer(base::MonoTime due, uint64_t id);
  // Drops the timers of relays that have ended, once they outnumber the
  // rest.
  void SweepTimers();

  base::Poller& poller_;
  const RelayLimits limits_;
  RelayBuffers buffers_;
  uint64_t next_id_ = 1;  // for Take without an id
  std::unordered_map<uint64_t, std::unique_ptr<Held>> relays_;
  using Timer = std::pair<base::MonoTime, uint64_t>;
  // A heap, earliest first, of entries for the idle limits as they stood
  // when each was made; traffic since only moves a limit later, checked
  // when the entry is due. An ended relay leaves its entries behind until
  // they are due or swept: left until due, they would pile up for as long
  // as the idle limit (up to a day) at the rate relays end.
  std::vector<Timer> timers_;
  size_t timers_after_sweep_ = 0;
};

}  // namespace speedup_node
