#include "tool/speedup_node/log_summary.h"

#include <new>

#include "base/log.h"

namespace speedup_node {

LogSummary::LogSummary(std::chrono::milliseconds window) : window_(window) {
  timer_ = std::thread([this] { Run(); });
}

LogSummary::~LogSummary() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  timer_.join();
  const base::MonoTime now = base::MonoNow();
  for (auto& [kind, w] : open_) Close(kind, w, now);
}

void LogSummary::Warn(std::string_view kind, std::string_view line) noexcept {
  try {
    std::lock_guard<std::mutex> lock(mu_);
    const base::MonoTime now = base::MonoNow();
    auto it = open_.find(kind);
    if (it != open_.end()) {
      Window& w = it->second;
      const bool over = now >= w.end;  // and the timer has not come yet
      if (!over || w.suppressed > 0) {
        ++w.suppressed;
        w.latest = line;
        if (over) {
          // This one goes into the count, which keeps a flood at one line
          // a second.
          Close(it->first, w, now);
          w.end = now + window_;
        }
        return;
      }
      open_.erase(it);
    }
    base::log::Warnf("%s", line);
    open_.emplace(std::string(kind), Window{now + window_, 0, {}});
    changed_.notify_all();
  } catch (const std::bad_alloc&) {
    // Out of memory for a log line: the event goes unwritten.
  }
}

void LogSummary::Close(const std::string& kind, Window& w, base::MonoTime now) {
  if (w.suppressed == 0) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - (w.end - window_)).count();
  base::log::Warnf("%d more %s in the last %dms; the latest: %s", w.suppressed, kind, ms, w.latest);
  w.suppressed = 0;
  w.latest.clear();
}

void LogSummary::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (open_.empty()) {
      changed_.wait(lock);
      continue;
    }
    base::MonoTime first = open_.begin()->second.end;
    for (const auto& [kind, w] : open_) first = std::min(first, w.end);
    if (changed_.wait_until(lock, first) == std::cv_status::no_timeout) continue;
    const base::MonoTime now = base::MonoNow();
    for (auto it = open_.begin(); it != open_.end();) {
      if (now < it->second.end) {
        ++it;
        continue;
      }
      if (it->second.suppressed == 0) {
        it = open_.erase(it);
        continue;
      }
      try {
        Close(it->first, it->second, now);
      } catch (const std::bad_alloc&) {
        it->second.suppressed = 0;  // the count is lost, the loop goes on
      }
      // The flood may go on: a new second starts, so it stays at one line
      // a second.
      it->second.end = now + window_;
      ++it;
    }
  }
}

}  // namespace speedup_node
