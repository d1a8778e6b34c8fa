#include "tool/speedup_node/pair_relay.h"

#include <algorithm>
#include <new>

#include "base/poller.h"
#include "tool/speedup_node/loop_log.h"
#include "tool/speedup_node/request.h"

namespace speedup_node {
namespace {

// The most one direction moves on one wake-up: reading on until the
// socket is empty saves wake-ups, and the bound keeps one busy relay from
// holding up the others of its loop for more than a moment.
constexpr size_t kBytesPerWake = 1024 * 1024;

// Made before it is needed: there may be no memory for it then.
const base::Error ErrOutOfMemory = base::Error::New("out of memory");

bool Failed(const base::IoResult& r) {
  return r.err && !r.err.Is(base::ErrWouldBlock);
}

}  // namespace

Relay::Relay(std::unique_ptr<RelayPair> pair, const RelayLimits& limits, RelayBuffers& buffers)
    : pair_(std::move(pair)), limits_(limits), buffers_(buffers), last_(base::MonoNow()) {
  flow_[kUpstream].bytes = pair_->answered_with;
  std::vector<uint8_t>& behind = pair_->behind;
  if (behind.empty()) return;
  // They wait as bytes the upstream could not take yet: reading from the
  // client pauses until they are written.
  Flow& f = flow_[kClient];
  f.pending = std::make_unique_for_overwrite<uint8_t[]>(behind.size());
  std::copy(behind.begin(), behind.end(), f.pending.get());
  f.size = static_cast<uint32_t>(behind.size());
  f.bytes = behind.size();
  behind = {};
}

Relay::~Relay() {
  Release(flow_[kClient]);
  Release(flow_[kUpstream]);
  if (!closed_) CloseBoth(true);
}

uint32_t Relay::Interest(int side) const {
  if (Ended()) return 0;
  uint32_t want = 0;
  if (CanRead(side)) want |= base::Poller::kRead;
  if (flow_[1 - side].Holds()) want |= base::Poller::kWrite;
  return want;
}

void Relay::OnReady(int side, uint32_t ready) {
  if (Ended()) return;
  try {
    if ((ready & base::Poller::kWrite) && flow_[1 - side].Holds()) Drain(1 - side);
    if (!Ended() && (ready & base::Poller::kRead) && CanRead(side)) Pump(side);
  } catch (const std::bad_alloc&) {
    Cut(ErrOutOfMemory);
  }
}

base::MonoTime Relay::IdleDeadline() const {
  const std::chrono::milliseconds limit =
      flow_[kClient].shut ? std::min(limits_.idle, limits_.half_close_idle) : limits_.idle;
  return last_ + limit;
}

void Relay::CheckIdle(base::MonoTime now) {
  if (Ended() || IdleDeadline() > now) return;
  const bool half_closed = flow_[kClient].shut && limits_.half_close_idle < limits_.idle;
  try {
    Cut(half_closed
            ? base::Errorf("idle for %dms after the client's end", limits_.half_close_idle.count())
            : base::Errorf("idle for %dms", limits_.idle.count()));
  } catch (const std::bad_alloc&) {
    Cut(ErrOutOfMemory);  // the cut matters more than its reason
  }
}

void Relay::Cut(const base::Error& why) {
  if (Ended()) return;
  cut_ = true;
  const RelayPair& p = *pair_;
  LoopLog(base::log::Level::kWarning,
          "[%v] conn %v => %v cut, hops:%v, up:%v, down:%v, duration:%vms, err:%v",
          Label{p.session}, p.from, Label{p.dst}, p.hops, flow_[kClient].bytes,
          flow_[kUpstream].bytes, DurationMs(), why);
}

// Reads from `side` and passes the bytes on, until the socket has no more,
// the receiver takes no more, or the wake-up's share is used.
void Relay::Pump(int side) {
  Flow& f = flow_[side];
  const uint64_t start = f.bytes;
  const size_t copy = buffers_.copy.size();
  Step step = Step::kMore;
  while (step == Step::kMore && f.bytes - start < kBytesPerWake) {
    // Bulk from an earlier wake-up is spliced at once; otherwise a read
    // that filled the copy buffer shows that bulk has begun.
    const bool bulk = f.bulk || f.bytes - start >= copy;
    step = splice_ && bulk ? SpliceStep(side) : CopyStep(side);
  }
  f.bulk = f.bytes - start >= copy;
  // A pipe that emptied goes back for other flows; one with bytes stays.
  if (f.pipe && f.pipe->Empty()) Release(f);
}

Relay::Step Relay::SpliceStep(int side) {
  Flow& f = flow_[side];
  if (!f.pipe) f.pipe = buffers_.pipes.Get();
  if (!f.pipe) return CopyStep(side);
  const base::IoResult got = base::SpliceIn(conn(side), *f.pipe);
  if (got.err.Is(base::ErrSpliceUnsupported)) {
    splice_ = false;
    Release(f);
    return CopyStep(side);
  }
  if (got.n > 0) {
    Moved(f, got.n);
    const base::IoResult put = base::SpliceOut(*f.pipe, conn(1 - side));
    if (Failed(put)) {
      Cut(put.err);
      return Step::kEnded;
    }
    if (!f.pipe->Empty()) return Step::kPause;  // until the receiver takes them
    return got.n == f.pipe->Capacity() ? Step::kMore : Step::kPause;
  }
  if (got.err.Is(base::ErrEOF)) {
    f.eof = true;
    Release(f);
    PassEnd(side);
    return Step::kEnded;
  }
  if (got.err.Is(base::ErrWouldBlock)) return Step::kPause;
  Cut(got.err);
  return Step::kEnded;
}

Relay::Step Relay::CopyStep(int side) {
  Flow& f = flow_[side];
  std::vector<uint8_t>& buffer = buffers_.copy;
  const base::IoResult got = base::ReadNow(conn(side), buffer);
  if (got.n > 0) {
    Moved(f, got.n);
    const std::span<const uint8_t> bytes(buffer.data(), got.n);
    const base::IoResult put = base::WriteNow(conn(1 - side), bytes);
    if (Failed(put)) {
      Cut(put.err);
      return Step::kEnded;
    }
    if (put.n < got.n) {
      // Reading this way pauses until the other side has taken these.
      const size_t rest = got.n - put.n;
      f.pending = std::make_unique_for_overwrite<uint8_t[]>(rest);
      std::copy(bytes.begin() + static_cast<ptrdiff_t>(put.n), bytes.end(), f.pending.get());
      f.size = static_cast<uint32_t>(rest);
      f.offset = 0;
      return Step::kPause;
    }
    return got.n == buffer.size() ? Step::kMore : Step::kPause;
  }
  if (got.err.Is(base::ErrEOF)) {
    f.eof = true;
    PassEnd(side);
    return Step::kEnded;
  }
  if (got.err.Is(base::ErrWouldBlock)) return Step::kPause;
  Cut(got.err);
  return Step::kEnded;
}

// Writes what flow `flow` holds to its receiving side.
void Relay::Drain(int flow) {
  Flow& f = flow_[flow];
  base::Conn& to = conn(1 - flow);
  base::IoResult put;
  if (f.pipe) {
    put = base::SpliceOut(*f.pipe, to);
  } else {
    put =
        base::WriteNow(to, std::span<const uint8_t>(f.pending.get() + f.offset, f.size - f.offset));
    f.offset += static_cast<uint32_t>(put.n);
    if (f.offset == f.size) {
      f.pending.reset();  // an idle relay keeps no buffer
      f.size = f.offset = 0;
    }
  }
  if (Failed(put)) {
    Cut(put.err);
    return;
  }
  if (put.n > 0) last_ = base::MonoNow();
  if (f.pipe && f.pipe->Empty()) Release(f);
  if (f.eof && !f.shut && !f.Holds()) PassEnd(flow);
}

void Relay::Moved(Flow& f, size_t n) {
  last_ = base::MonoNow();
  f.bytes += n;
}

void Relay::Release(Flow& f) noexcept {
  buffers_.pipes.Put(std::move(f.pipe));
}

// The end of stream of flow `flow` reaches its receiving side.
void Relay::PassEnd(int flow) {
  flow_[flow].shut = true;
  // An end is news as much as a byte: the half-close limit runs from the
  // client's end, however quiet the client was before it.
  last_ = base::MonoNow();
  // With the other direction ended too, the relay is closed next, and the
  // close passes the end on. A peer already gone shows in the other
  // direction's next read or write.
  if (!flow_[1 - flow].shut) (void)conn(1 - flow).CloseWrite();
  // The client has gone as far as its address is concerned: what is left
  // is the destination's answer, bounded by the half-close limit.
  if (flow == kClient) pair_->ticket.LeaveSource();
}

void Relay::Close() {
  if (closed_) return;
  if (!cut_) {
    const RelayPair& p = *pair_;
    LoopLog(base::log::Level::kInfo,
            "[%v] conn %v => %v done, hops:%v, up:%v, down:%v, duration:%vms", Label{p.session},
            p.from, Label{p.dst}, p.hops, flow_[kClient].bytes, flow_[kUpstream].bytes,
            DurationMs());
  }
  CloseBoth(cut_);
}

void Relay::Abort() {
  if (!closed_) CloseBoth(true);
}

void Relay::CloseBoth(bool reset) {
  closed_ = true;
  for (base::Conn* c : {pair_->client.get(), pair_->upstream.get()}) {
    // Nobody is left to tell of a failed close.
    if (c != nullptr) (void)(reset ? c->CloseReset() : c->Close());
  }
}

int64_t Relay::DurationMs() const {
  return (base::MonotonicNanos() - pair_->start_ns) / 1000000;
}

}  // namespace speedup_node
