// Clocks: a monotonic one for elapsed time and for waiting, a wall clock for
// timestamps. Deadlines reach the platform as wall-clock instants (that is
// what callers compute from "now plus ten seconds") but every wait turns
// them into monotonic ones first, so a step of the wall clock can neither
// stretch nor cut it.
#pragma once

#include <chrono>
#include <cstdint>

namespace base {

// A point on the wall clock; the zero value means "no time" (a cleared
// deadline).
using Time = std::chrono::system_clock::time_point;

// A point on the monotonic clock; the zero value means "no deadline".
using MonoTime = std::chrono::steady_clock::time_point;

inline Time Now() {
  return std::chrono::system_clock::now();
}
inline MonoTime MonoNow() {
  return std::chrono::steady_clock::now();
}

// Nanoseconds on a clock that never steps back; only differences mean
// anything.
inline int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(MonoNow().time_since_epoch()).count();
}

// Whole milliseconds on the monotonic clock, truncated. The difference of
// two readings is an elapsed time that a step of the wall clock cannot
// bend; like any difference of truncated readings it can be one more or
// one less than the interval's own truncated length.
inline int64_t MonotonicMillis() {
  return MonotonicNanos() / 1000000;
}

// The monotonic instant that lies as far from now as `t` does on the wall
// clock; the zero Time (no deadline) maps to the zero MonoTime.
inline MonoTime ToMonotonic(Time t) {
  if (t == Time{}) return {};
  const MonoTime at = MonoNow() + std::chrono::duration_cast<MonoTime::duration>(t - Now());
  return at == MonoTime{} ? at + MonoTime::duration(1) : at;
}

}  // namespace base
