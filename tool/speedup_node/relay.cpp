#include "tool/speedup_node/relay.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <span>
#include <thread>

#include "base/clock.h"
#include "base/format.h"

namespace speedup_node {
namespace {

constexpr size_t kChunk = 32 * 1024;
// A write into a full socket buffer waits at most this long at a time, so a
// failure of the other direction is noticed while the peer is not reading.
constexpr std::chrono::milliseconds kWriteSlice{200};

// State the two directions share.
class Shared {
 public:
  Shared(base::Conn& a, base::Conn& b, std::chrono::milliseconds idle)
      : a_(a), b_(b), idle_ns_(std::chrono::nanoseconds(idle).count()) {
    Touch();
  }

  void Touch() { last_ns_.store(base::MonotonicNanos(), std::memory_order_relaxed); }

  // Time left before the pair counts as idle; traffic either way resets it.
  int64_t IdleLeftNs() const {
    return last_ns_.load(std::memory_order_relaxed) + idle_ns_ - base::MonotonicNanos();
  }
  base::Error IdleError() const { return base::Errorf("idle for %dms", idle_ns_ / 1000000); }

  // Records the first failure and wakes the other direction. Only the
  // receiving sides are shut down: that wakes a pending read without
  // sending a FIN, so the peers learn of the failure from the reset the
  // caller's close sends, not from what would look like a clean end.
  void Fail(base::Error err) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!err_) err_ = std::move(err);
    }
    failed_.store(true);
    // Either may already be shut: the wake-up is all that matters here.
    (void)a_.CloseRead();
    (void)b_.CloseRead();
  }
  bool failed() const { return failed_.load(); }

  base::Error err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  base::Conn& a_;
  base::Conn& b_;
  const int64_t idle_ns_;
  std::atomic<int64_t> last_ns_{0};
  std::atomic<bool> failed_{false};
  std::mutex mu_;
  base::Error err_;
};

// Writes all of `bytes` in slices of waiting; false when the relay failed
// (by this write or elsewhere) before it was done.
bool WriteAll(base::Conn& dst, std::span<const uint8_t> bytes, Shared& shared, uint64_t& total) {
  while (!bytes.empty()) {
    if (shared.failed()) return false;
    const int64_t left = shared.IdleLeftNs();
    if (left <= 0) {
      shared.Fail(shared.IdleError());
      return false;
    }
    // A deadline that cannot be set leaves the write to fail by itself.
    (void)dst.SetWriteDeadline(base::Now() + std::min<std::chrono::nanoseconds>(
                                                 std::chrono::nanoseconds(left), kWriteSlice));
    const base::IoResult w = dst.Write(bytes);
    total += w.n;
    bytes = bytes.subspan(w.n);
    if (w.n > 0) shared.Touch();
    if (w.err && !w.err.Is(base::ErrDeadlineExceeded)) {
      shared.Fail(w.err);
      return false;
    }
  }
  return true;
}

// One direction. Returns the bytes copied.
uint64_t Copy(base::Conn& src, base::Conn& dst, Shared& shared) {
  std::array<uint8_t, kChunk> buf;
  uint64_t total = 0;
  while (!shared.failed()) {
    const int64_t left = shared.IdleLeftNs();
    if (left <= 0) {
      shared.Fail(shared.IdleError());
      break;
    }
    (void)src.SetReadDeadline(base::Now() + std::chrono::nanoseconds(left));
    const base::IoResult r = src.Read(buf);
    if (r.n > 0) {
      shared.Touch();
      if (!WriteAll(dst, std::span<const uint8_t>(buf.data(), r.n), shared, total)) break;
    }
    if (!r.err) continue;
    if (r.err.Is(base::ErrEOF)) {
      // A read woken by a failure is no end of the peer's stream.
      if (shared.failed()) break;
      // The other side may still have things to say; pass the end on only.
      // A peer already gone shows in the other direction's next read or write.
      (void)dst.CloseWrite();
      break;
    }
    // Quiet this way, but the other direction may be busy: check again.
    if (r.err.Is(base::ErrDeadlineExceeded)) continue;
    shared.Fail(r.err);
  }
  return total;
}

}  // namespace

RelayResult Relay(base::Conn& client, base::Conn& upstream, std::chrono::milliseconds idle) {
  Shared shared(client, upstream, idle);
  RelayResult result;
  std::thread down([&] { result.down = Copy(upstream, client, shared); });
  result.up = Copy(client, upstream, shared);
  down.join();
  result.err = shared.err();
  return result;
}

}  // namespace speedup_node
