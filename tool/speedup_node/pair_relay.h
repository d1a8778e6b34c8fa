// One established pair relayed byte for byte, both ways: the data path,
// without the waiting. The event loop that holds the relay (relays.h)
// watches its two connections for what Interest asks, passes on what the
// poller reports (OnReady), and checks the idle limit when it is due.
//
// Small messages are copied through the loop's buffer. Once a read fills
// that buffer, the bulk that follows is spliced through a pipe from the
// loop's pool (pipe_pool.h), so it never passes through the node's
// memory; with no pipe to be had it is copied too. Only what the receiving
// side cannot take yet is kept, at most one read's worth per direction,
// while reading that way pauses. An idle relay holds no buffer and no
// pipe.
//
// End of stream on one side is passed on as a half-close of the other, so
// the opposite direction goes on; the relay is done when both directions
// have ended. Once the client has ended its side, the relay no longer
// counts against its client's address (Admission::Ticket::LeaveSource),
// and the shorter half-close idle limit applies: a client that has gone
// cannot keep a silent destination's relay for the whole idle limit. Any
// other ending (a reset, a failed write), or the idle limit passing with
// no byte either way, cuts the relay: both connections are closed with a
// reset, so that neither peer takes the cut for a clean end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/address.h"
#include "base/clock.h"
#include "base/conn.h"
#include "base/error.h"
#include "base/splice.h"
#include "tool/speedup_node/admission.h"
#include "tool/speedup_node/pipe_pool.h"

namespace speedup_node {

// A pair to relay, with what its outcome line says about it.
struct RelayPair {
  std::unique_ptr<base::Conn> client;
  std::unique_ptr<base::Conn> upstream;
  // Bytes already read from the client, for the upstream before any others.
  std::vector<uint8_t> behind;
  // Bytes from the next node that reached the client with the answer:
  // counted as relayed down, like those behind the request up.
  uint64_t answered_with = 0;
  std::string session;
  base::NetAddr from;
  std::string dst;
  size_t hops = 0;
  int64_t start_ns = 0;      // base::MonotonicNanos() at accept
  Admission::Ticket ticket;  // given back when the relay ends
};

struct RelayLimits {
  // No byte either way for this long cuts a relay.
  std::chrono::milliseconds idle{60000};
  // The same, once the client has ended its side; the shorter of the two
  // applies.
  std::chrono::milliseconds half_close_idle{2000};
};

// What the relays of one loop share to move bytes: a buffer to copy
// through and the pipes to splice through.
struct RelayBuffers {
  RelayBuffers(size_t copy_bytes, size_t pipe_cap, size_t pipe_bytes)
      : copy(copy_bytes), pipes(pipe_cap, pipe_bytes) {}
  std::vector<uint8_t> copy;
  PipePool pipes;
};

class Relay {
 public:
  // The two sides of a relay, for Interest, OnReady and conn.
  static constexpr int kClient = 0;
  static constexpr int kUpstream = 1;

  // `limits` and `buffers` must outlive the relay.
  Relay(std::unique_ptr<RelayPair> pair, const RelayLimits& limits, RelayBuffers& buffers);
  // Gives its pipes back; connections still open close with a reset.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  base::Conn& conn(int side) { return side == kClient ? *pair_->client : *pair_->upstream; }

  // What the relay waits for on `side` now: base::Poller::kRead and/or
  // kWrite, or 0 when it waits for nothing there.
  uint32_t Interest(int side) const;

  // Moves what `ready` (Poller bits) on `side` allows.
  void OnReady(int side, uint32_t ready);

  // When the idle limit cuts the relay unless a byte moves first. It comes
  // earlier when the half-close limit starts to apply.
  base::MonoTime IdleDeadline() const;
  // Cuts the relay when its idle limit has passed by `now`.
  void CheckIdle(base::MonoTime now);

  // Ends the relay as cut, for `why`, and writes its outcome line.
  void Cut(const base::Error& why);

  // Both directions have ended, or the relay was cut.
  bool Ended() const { return cut_ || (flow_[0].shut && flow_[1].shut); }

  // Closes both connections, with a reset after a cut; after both
  // directions ended, writes the outcome line first. For an ended relay,
  // once its loop no longer watches the connections, and at once: the
  // close is what passes on the second direction's end of stream.
  void Close();
  // Closes both connections with a reset and writes nothing, for a loop
  // that is stopping.
  void Abort();

 private:
  // Laid out small: an idle relay's whole cost is this object, its
  // connections and its loop's records of it.
  struct Flow {
    // Bytes read but not yet taken by the other side: in a pipe when they
    // were spliced, in `pending` from `offset` to `size` when they were
    // copied (at most one copy buffer's worth).
    std::unique_ptr<base::Pipe> pipe;
    std::unique_ptr<uint8_t[]> pending;
    uint32_t size = 0;
    uint32_t offset = 0;
    uint64_t bytes = 0;
    bool eof = false;   // the reading side has ended
    bool shut = false;  // ... and the end was passed on
    // The latest wake-up moved at least a copy buffer's worth: the next
    // one splices at once. Splicing pays on bulk only: a small message
    // takes as many calls either way, and splice calls cost more.
    bool bulk = false;
    bool Holds() const { return pipe != nullptr || pending != nullptr; }
  };
  enum class Step { kMore, kPause, kEnded };

  bool CanRead(int side) const { return !flow_[side].eof && !flow_[side].Holds(); }
  void Pump(int side);
  Step SpliceStep(int side);
  Step CopyStep(int side);
  void Drain(int flow);
  void Moved(Flow& f, size_t n);
  void Release(Flow& f) noexcept;
  void PassEnd(int flow);
  void CloseBoth(bool reset);
  int64_t DurationMs() const;

  std::unique_ptr<RelayPair> pair_;
  const RelayLimits& limits_;
  RelayBuffers& buffers_;
  // flow_[s] carries the bytes read from conn(s) to conn(1 - s):
  // flow_[kClient] is "up", flow_[kUpstream] "down".
  Flow flow_[2];
  base::MonoTime last_;  // the latest byte or end either way
  bool splice_ = true;   // false once a connection turned out not to splice
  bool cut_ = false;
  bool closed_ = false;
};

}  // namespace speedup_node
