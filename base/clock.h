// Clocks: a monotonic one for elapsed time, a wall clock for timestamps and
// deadlines.
#pragma once

#include <chrono>
#include <cstdint>

namespace base {

// A point on the wall clock; the zero value means "no time" (a cleared
// deadline).
using Time = std::chrono::system_clock::time_point;

inline Time Now() { return std::chrono::system_clock::now(); }

// Nanoseconds on a clock that never steps back; only differences mean
// anything.
inline int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whole milliseconds since the Unix epoch, truncated toward zero.
inline int64_t UnixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

inline int64_t WallMillis() { return UnixMillis(Now()); }

}  // namespace base
