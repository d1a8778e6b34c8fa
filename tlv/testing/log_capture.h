// Test-only: captures the logger's lines for the life of the object, with a
// fixed clock so whole lines can be compared.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace fakes {

class LogCapture {
 public:
  LogCapture() {
    base::log::Output out;
    out.sink = [this](std::string_view line) { lines_.emplace_back(line); };
    out.terminal = false;
    out.clock = [] { return Clock(); };
    previous_ = base::log::SetOutput(std::move(out));
  }
  ~LogCapture() { base::log::SetOutput(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  void Clear() { lines_.clear(); }

  // The line the logger writes for this level, message and fields.
  static std::string Line(base::log::Level level, std::string_view message,
                          std::vector<base::log::Field> fields = {}) {
    return base::log::FormatLine(level, message, std::move(fields), Clock(), false);
  }
  // An error line carrying alarm=msg.
  static std::string Alarm(std::string_view message) {
    return Line(base::log::Level::kError, message, {{"alarm", "msg"}});
  }
  static std::string Error(std::string_view message) {
    return Line(base::log::Level::kError, message);
  }

 private:
  static base::Time Clock() { return base::Time{} + std::chrono::hours(24 * 365 * 50); }
  std::vector<std::string> lines_;
  base::log::Output previous_;
};

}  // namespace fakes
