// Threads that serve one connection each for a short while (the handshake
// and the onward dial), started with a small stack of their own so that
// many of them fit in little address space, and refused with an error, not
// an exception, when the process is out of threads or memory.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "base/error.h"

namespace speedup_node {

// Enough for the handshake, a name lookup and the onward dial, with room to
// spare; AddressSanitizer's larger frames need several times as much.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kHandshakeStack = 2 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr size_t kHandshakeStack = 2 << 20;
#else
inline constexpr size_t kHandshakeStack = 256 << 10;
#endif
#else
inline constexpr size_t kHandshakeStack = 256 << 10;
#endif

namespace detail {
struct ThreadBody {
  virtual ~ThreadBody() = default;
  virtual void Run() = 0;
};
template <class F>
struct ThreadBodyOf final : ThreadBody {
  explicit ThreadBodyOf(F&& body) : f(std::move(body)) {}
  void Run() override { f(); }
  F f;
};
base::Error StartThread(std::unique_ptr<ThreadBody> body, size_t stack_bytes);
}  // namespace detail

// Runs `body` (callable once, may be move-only) on a new detached thread
// with a stack of `stack_bytes`. On failure (no thread or no memory to be
// had) `body` is destroyed unrun, before this returns, and the error says
// why. An exception leaving `body` ends only that thread, with an error
// line.
template <class F>
base::Error StartDetachedThread(F body, size_t stack_bytes) {
  std::unique_ptr<detail::ThreadBody> owned;
  try {
    owned = std::make_unique<detail::ThreadBodyOf<F>>(std::move(body));
  } catch (const std::bad_alloc&) {
    return base::Error::New("cannot start a thread: out of memory");
  }
  return detail::StartThread(std::move(owned), stack_bytes);
}

}  // namespace speedup_node
