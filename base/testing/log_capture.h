// LogCapture: takes the logger's lines for the life of the object (one entry
// per hand-over to the output) and puts the previous output back
// afterwards. Safe while other threads log. With its fixed clock, whole
// lines can be compared with Line().
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace base::testutil {

class LogCapture {
 public:
  // The instant every captured line carries unless another clock is given.
  static Time FixedTime() { return Time{} + std::chrono::hours(24 * 365 * 50); }

  explicit LogCapture(std::function<Time()> clock = FixedTime, bool terminal = false) {
    log::Output out;
    out.sink = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    };
    out.terminal = terminal;
    out.clock = std::move(clock);
    previous_ = log::SetOutput(std::move(out));
  }
  ~LogCapture() { log::SetOutput(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  // Lines that hold every one of `parts`.
  int Count(const std::vector<std::string>& parts) const {
    int n = 0;
    for (const std::string& line : lines()) {
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }

  // The key=value line the logger writes for this level, message and
  // fields at FixedTime.
  static std::string Line(log::Level level, std::string_view message,
                          std::vector<log::Field> fields = {}) {
    return log::FormatLine(level, message, std::move(fields), FixedTime(), false);
  }
  // An error line carrying alarm=msg.
  static std::string Alarm(std::string_view message) {
    return Line(log::Level::kError, message, {{"alarm", "msg"}});
  }
  static std::string Error(std::string_view message) { return Line(log::Level::kError, message); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  log::Output previous_;
};

}  // namespace base::testutil
