// Relaying established connection pairs, byte for byte, both ways, on one
// event-loop thread for many pairs at once.
//
// A pair costs no thread and, while idle, no buffer: bytes read go straight
// to the other side, and only what the other side cannot take yet is kept,
// at most one read's worth per direction, while reading that way pauses.
// End of stream on one side is passed on as a half-close of the other, so
// the opposite direction goes on; the pair is done when both directions
// have ended. Any other ending (a reset, a failed write), or no byte moving
// either way for the idle limit, cuts the pair: both connections are closed
// with a reset, so that neither peer takes the cut for a clean end. The
// idle limits are the loop's own timers; the loop sleeps until the next of
// them, a connection's readiness, a new pair or the stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/address.h"
#include "base/conn.h"
#include "base/error.h"
#include "base/poller.h"
#include "base/result.h"
#include "tool/speedup_node/admission.h"

namespace speedup_node {

// A pair to relay, with what its outcome line says about it.
struct RelayPair {
  std::unique_ptr<base::Conn> client;
  std::unique_ptr<base::Conn> upstream;
  std::string session;
  base::NetAddr from;
  std::string dst;
  size_t hops = 0;
  int64_t start_ns = 0;      // base::MonotonicNanos() at accept
  Admission::Ticket ticket;  // given back when the relay ends
};

class RelayLoop {
 public:
  // Starts the loop's thread. `chunk` is the most read at once.
  static base::Result<std::unique_ptr<RelayLoop>> Start(std::chrono::milliseconds idle,
                                                        size_t chunk = 32 * 1024);
  // Stops as Stop does.
  ~RelayLoop();
  RelayLoop(const RelayLoop&) = delete;
  RelayLoop& operator=(const RelayLoop&) = delete;

  // Takes the pair over; from any thread. A loop that has stopped closes
  // it at once.
  void Add(std::unique_ptr<RelayPair> pair);

  // Pairs being relayed, and handed over but not yet taken up.
  size_t Size() const;

  // Cuts every pair and ends the thread; safe to call more than once. The
  // process-wide stop request (base/stop.h) ends the loop the same way.
  void Stop();

 private:
  RelayLoop(std::unique_ptr<base::Poller> poller, std::chrono::milliseconds idle, size_t chunk);
  void Run();

  std::unique_ptr<base::Poller> poller_;
  const std::chrono::milliseconds idle_;
  const size_t chunk_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<RelayPair>> inbox_;
  size_t running_ = 0;  // pairs the thread holds
  bool stopped_ = false;
  std::mutex stop_mu_;  // serialises Stop
  std::thread thread_;
};

}  // namespace speedup_node
