// For tests of the relay's data path: established pairs relayed
// (relays.h) on an event-loop thread of its own, which takes pairs from any
// thread. The node's own loops (serving_loop.h) relay the pairs they
// establish themselves and need no such hand-over.
//
// A pair costs no thread. The loop watches each pair's connections for
// what its relay waits for, and keeps the idle limits as its own timers:
// it sleeps until the next of them, a connection's readiness, a new pair
// or the stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/poller.h"
#include "base/result.h"
#include "tool/speedup_node/pair_relay.h"
#include "tool/speedup_node/relays.h"

namespace speedup_node {

class RelayLoop {
 public:
  // Starts the loop's thread.
  static base::Result<std::unique_ptr<RelayLoop>> Start(const RelayLoopOptions& options);
  // Stops as Stop does.
  ~RelayLoop();
  RelayLoop(const RelayLoop&) = delete;
  RelayLoop& operator=(const RelayLoop&) = delete;

  // Takes the pair over; from any thread. A loop that has stopped closes
  // it at once.
  void Add(std::unique_ptr<RelayPair> pair);

  // Pairs being relayed, and handed over but not yet taken up.
  size_t Size() const;
  // Pipes made for splicing, in use or kept for later; as of the loop's
  // latest round.
  size_t Pipes() const;
  // Idle timers the relays hold (Relays::timers), as of the latest round.
  size_t Timers() const;

  // Cuts every pair and ends the thread; safe to call more than once. The
  // process-wide stop request (base/stop.h) ends the loop the same way.
  void Stop();

 private:
  RelayLoop(std::unique_ptr<base::Poller> poller, const RelayLoopOptions& options);
  void Run();

  std::unique_ptr<base::Poller> poller_;
  const RelayLoopOptions options_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<RelayPair>> inbox_;
  size_t running_ = 0;  // pairs the thread holds
  size_t pipes_ = 0;    // pipes it has made
  size_t timers_ = 0;
  bool stopped_ = false;
  std::mutex stop_mu_;  // serialises Stop
  std::thread thread_;
};

}  // namespace speedup_node
