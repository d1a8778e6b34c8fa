#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/quote.h"

namespace base::log {
namespace {

// Taken at the first use, which the namespace-scope initialiser below makes
// happen during start-up; a line logged by an earlier static initialiser
// still gets a sane origin.
Time StartTime() {
  static const Time start = Now();
  return start;
}
[[maybe_unused]] const Time kStartAnchor = StartTime();

struct State {
  std::mutex mu;
  Output output = DefaultOutput();
};

State& GlobalState() {
  static State state;
  return state;
}

bool IsBareChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '/':
    case '@':
    case '^':
    case '_':
    case '+':
      return true;
    default:
      return false;
  }
}

void AppendLogValue(std::string& out, std::string_view value) {
  if (std::all_of(value.begin(), value.end(), IsBareChar)) {
    out += value;
  } else {
    AppendQuoted(out, value);
  }
}

// RFC 3339 in local time with whole seconds; a zero offset is written "Z".
// Written digit by digit: it runs for every line, and the C formatting
// functions cost more than the rest of a short line.
std::string LocalTimestamp(Time now) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto t = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  std::string out;
  out.reserve(25);
  auto digits = [&out](long value, int width) {
    char buf[8];
    for (int k = width - 1; k >= 0; --k) {
      buf[k] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    out.append(buf, static_cast<size_t>(width));
  };
  digits(tm.tm_year + 1900L, 4);
  out += '-';
  digits(tm.tm_mon + 1L, 2);
  out += '-';
  digits(tm.tm_mday, 2);
  out += 'T';
  digits(tm.tm_hour, 2);
  out += ':';
  digits(tm.tm_min, 2);
  out += ':';
  digits(tm.tm_sec, 2);
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  out += offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  digits(offset / 3600, 2);
  out += ':';
  digits(offset / 60 % 60, 2);
  return out;
}

std::string_view ShortName(Level level) {
  switch (level) {
    case Level::kError:
      return "ERRO";
    case Level::kWarning:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBU";
    case Level::kTrace:
      return "TRAC";
  }
  return "UNKN";
}

int Colour(Level level) {
  switch (level) {
    case Level::kError:
      return 31;
    case Level::kWarning:
      return 33;
    case Level::kInfo:
      return 36;
    default:
      return 37;
  }
}

// Sorted by key; when a key repeats, the field added last wins, as a later
// WithField replaces an earlier one.
void SortFields(std::vector<Field>& fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field& a, const Field& b) { return a.key < b.key; });
  std::vector<Field> unique;
  unique.reserve(fields.size());
  for (auto& f : fields) {
    if (!unique.empty() && unique.back().key == f.key) {
      unique.back() = std::move(f);
    } else {
      unique.push_back(std::move(f));
    }
  }
  fields = std::move(unique);
}

void WriteToStderr(std::string_view line) {
  WriteAll(2, line);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

bool Enabled(Level level) {
  return level <= Level::kInfo;
}

std::string FormatLine(Level level, std::string_view message, std::vector<Field> fields, Time now,
                       bool terminal) {
  SortFields(fields);
  std::string line;
  if (terminal) {
    const int colour = Colour(level);
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - StartTime()).count();
    if (elapsed < 0) elapsed = 0;  // the wall clock stepped back
    AppendF(line, "\x1b[%dm%s\x1b[0m[%04d] %-44s", colour, ShortName(level), elapsed, message);
    for (const auto& f : fields) {
      AppendF(line, " \x1b[%dm%s\x1b[0m=", colour, f.key);
      AppendLogValue(line, f.value);
    }
  } else {
    line += "time=";
    AppendLogValue(line, LocalTimestamp(now));
    line += " level=";
    line += LevelName(level);
    line += " msg=";
    AppendLogValue(line, message);
    for (const auto& f : fields) {
      line += ' ';
      line += f.key;
      line += '=';
      AppendLogValue(line, f.value);
    }
  }
  line += '\n';
  return line;
}

void Write(Level level, std::string_view message, std::vector<Field> fields) {
  if (!Enabled(level)) return;
  State& state = GlobalState();
  std::lock_guard<std::mutex> lock(state.mu);
  const Output& out = state.output;
  const Time now = out.clock ? out.clock() : Now();
  const std::string line = FormatLine(level, message, std::move(fields), now, out.terminal);
  if (out.sink) out.sink(line);
}

Output SetOutput(Output output) {
  State& state = GlobalState();
  std::lock_guard<std::mutex> lock(state.mu);
  std::swap(state.output, output);
  return output;
}

Output DefaultOutput() {
  Output out;
  out.sink = WriteToStderr;
  out.terminal = ::isatty(2) == 1;
  out.clock = Now;
  return out;
}

Time ProcessStart() {
  return StartTime();
}

}  // namespace base::log
