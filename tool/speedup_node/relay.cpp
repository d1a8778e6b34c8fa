#include "tool/speedup_node/relay.h"

#include <sys/socket.h>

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

// State the two directions share.
class Shared {
 public:
  Shared(base::TcpConn& a, base::TcpConn& b, std::chrono::milliseconds idle)
      : a_(a), b_(b), idle_ns_(std::chrono::nanoseconds(idle).count()) {
    Touch();
  }

  void Touch() { last_ns_.store(base::MonotonicNanos(), std::memory_order_relaxed); }

  // Time left before the pair counts as idle; traffic either way resets it.
  int64_t IdleLeftNs() const {
    return last_ns_.load(std::memory_order_relaxed) + idle_ns_ - base::MonotonicNanos();
  }
  std::chrono::nanoseconds idle() const { return std::chrono::nanoseconds(idle_ns_); }

  // Records the first failure and wakes the other direction: a shut-down
  // socket makes its pending read return at once.
  void Fail(base::Error err) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!err_) err_ = std::move(err);
    }
    ::shutdown(a_.fd(), SHUT_RDWR);
    ::shutdown(b_.fd(), SHUT_RDWR);
  }

  base::Error err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  base::TcpConn& a_;
  base::TcpConn& b_;
  const int64_t idle_ns_;
  std::atomic<int64_t> last_ns_{0};
  std::mutex mu_;
  base::Error err_;
};

// One direction. Returns the bytes copied.
uint64_t Copy(base::TcpConn& src, base::TcpConn& dst, Shared& shared) {
  std::array<uint8_t, kChunk> buf;
  uint64_t total = 0;
  while (true) {
    const int64_t left = shared.IdleLeftNs();
    if (left <= 0) {
      shared.Fail(base::Errorf("idle for %dms", shared.idle().count() / 1000000));
      return total;
    }
    src.SetReadDeadline(base::Now() + std::chrono::nanoseconds(left));
    const base::IoResult r = src.Read(buf);
    if (r.n > 0) {
      shared.Touch();
      dst.SetWriteDeadline(base::Now() + shared.idle());
      const base::IoResult w = dst.Write(std::span<uint8_t>(buf.data(), r.n));
      total += w.n;
      if (w.err) {
        shared.Fail(w.err);
        return total;
      }
      shared.Touch();
    }
    if (!r.err) continue;
    if (r.err.Is(base::ErrEOF)) {
      // The other side may still have things to say; pass the end on only.
      dst.CloseWrite();
      return total;
    }
    // Quiet this way, but the other direction may be busy: check again.
    if (r.err.Is(base::ErrDeadlineExceeded)) continue;
    shared.Fail(r.err);
    return total;
  }
}

}  // namespace

RelayResult Relay(base::TcpConn& client, base::TcpConn& upstream, std::chrono::milliseconds idle) {
  Shared shared(client, upstream, idle);
  RelayResult result;
  std::thread down([&] { result.down = Copy(upstream, client, shared); });
  result.up = Copy(client, upstream, shared);
  down.join();
  result.err = shared.err();
  return result;
}

}  // namespace speedup_node
