// Warnings that come in floods (refusals, accept errors) written at most
// once a second for each kind: the first of a second is written as it is,
// the rest are only counted, and when the second is over one line gives
// the count and the latest of them. A flood that goes on thus costs one
// line a second, and a lone event is written at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"

namespace speedup_node {

class LogSummary {
 public:
  // `window` is the second; tests shorten it.
  explicit LogSummary(std::chrono::milliseconds window = std::chrono::seconds(1));
  // Writes the counts still open, then stops.
  ~LogSummary();
  LogSummary(const LogSummary&) = delete;
  LogSummary& operator=(const LogSummary&) = delete;

  // A warning of `kind` (a plural noun: "refused requests"). Never throws:
  // a line that cannot be had for lack of memory is counted as written.
  void Warn(std::string_view kind, std::string_view line) noexcept;

 private:
  struct Window {
    base::MonoTime end;
    uint64_t suppressed = 0;
    std::string latest;
  };
  void Run();
  // Writes the count of a window that is over; the lock is held.
  void Close(const std::string& kind, Window& w, base::MonoTime now);

  const std::chrono::milliseconds window_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Window, std::less<>> open_;
  bool stopping_ = false;
  std::thread timer_;  // writes counts when their second is over
};

}  // namespace speedup_node
