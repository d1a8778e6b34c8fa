// The process-wide leveled logger. Every line goes to standard error.
//
// Levels, most severe first: error, warning, info, debug, trace. The
// threshold is info: debug and trace lines are neither written nor
// formatted.
//
// When standard error is not a terminal a line is key=value pairs:
//   time="2026-12-16T02:28:00Z" level=info msg="dial done" alarm=msg
// (local RFC 3339 time with whole seconds, extra fields sorted by key; a
// value made only of ASCII letters, digits and - . / @ ^ _ + is bare, any
// other is quoted like %q). On a terminal the line is coloured:
//   ESC[36mINFO ESC[0m[0012] message padded to 44 chars  ESC[36mkey ESC[0m=value
// and the message and keys are terminal text (base/quote.h): a peer's bytes
// in a message can neither drive the terminal nor hide, while text, tabs and
// line ends show as they are (unless Output::one_line). Off a terminal
// nothing is written raw that quoting would escape.
// Each line is built whole and written with one write under one lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/format.h"

namespace base::log {

enum class Level { kError = 0, kWarning, kInfo, kDebug, kTrace };

struct Field {
  std::string key;
  std::string value;
};

// The level name as written in key=value lines ("error", "warning", ...).
std::string_view LevelName(Level level);

// True when lines of `level` are written (error, warning and info) from
// this thread now (no MuteThisThread lives on it).
bool Enabled(Level level);

// While one lives on a thread, that thread's lines are neither formatted
// nor written, whatever their level: for a caller whose own report of an
// event (rate-limited, say) already carries what a shared component logs
// about it, line by line. Nested ones are fine.
class MuteThisThread {
 public:
  MuteThisThread() noexcept;
  ~MuteThisThread();
  MuteThisThread(const MuteThisThread&) = delete;
  MuteThisThread& operator=(const MuteThisThread&) = delete;
};

// Writes one line; fields in any order (they are sorted when written).
void Write(Level level, std::string_view message, std::vector<Field> fields = {});

// Write for a message of megabytes (an HTTP answer): the line is built
// inside the message's own buffer, so the message and its escaped line are
// never held side by side: peak memory is the line's size or twice the
// message's, whichever is larger. Takes the message's buffer; the line is
// the same as Write's. When the memory for the line cannot be had, the
// line is dropped and the error says so.
Error WriteLong(Level level, std::string&& message, std::vector<Field> fields = {});

// Makes room in `message` for the line WriteLong builds from it with
// `fields`, so that WriteLong then moves nothing and allocates nothing of
// the message's size, with no more room than that line needs. An error
// ("cannot allocate memory") leaves the message as it was: a caller can
// give up before logging anything about it.
Error ReserveLongLine(std::string& message, const std::vector<Field>& fields);

// Where lines go and how they look; tests swap these in.
struct Output {
  // Receives each finished line, newline included (from a Queue, the
  // lines that waited together, each with its newline).
  std::function<void(std::string_view)> sink;
  // Optional: writes what of a text goes to the same place without waiting
  // for a reader, and returns how many bytes that was (all of them when a
  // broken output drops them). With it a Queue lets the thread that logged
  // write its own lines when they go at once.
  std::function<size_t(std::string_view)> write_now;
  bool terminal = false;
  // On a terminal, also escape the message's tabs and line ends
  // (base/quote.h, terminal line text): for a log that must keep one line
  // per event whatever text others put in a message. Off a terminal every
  // line is one line anyway.
  bool one_line = false;
  std::function<Time()> clock;
};
// Replaces the output and returns the previous one. Not for use while
// other threads log.
Output SetOutput(Output output);
// The default: standard error, terminal detection by isatty, system clock.
Output DefaultOutput();

// True when the environment asks programs not to colour their output:
// NO_COLOR set and not empty. The logger leaves the choice to the program
// (Output::terminal), since not every program's terminal form is its own
// to change.
bool NoColourRequested();

// Builds the line text without writing it.
std::string FormatLine(Level level, std::string_view message, std::vector<Field> fields, Time now,
                       bool terminal, bool one_line = false);

// The origin of the seconds counter on terminal lines: the process start.
Time ProcessStart();

// A line with extra fields: WithField("alarm", "msg").Errorf(...).
class Entry {
 public:
  Entry WithField(std::string key, std::string value) && {
    fields_.push_back({std::move(key), std::move(value)});
    return std::move(*this);
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) {
    Log(Level::kError, format, args...);
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) {
    Log(Level::kWarning, format, args...);
  }
  template <class... A>
  void Infof(std::string_view format, const A&... args) {
    Log(Level::kInfo, format, args...);
  }
  template <class... A>
  void Debugf(std::string_view format, const A&... args) {
    Log(Level::kDebug, format, args...);
  }
  template <class... A>
  void Tracef(std::string_view format, const A&... args) {
    Log(Level::kTrace, format, args...);
  }

 private:
  template <class... A>
  void Log(Level level, std::string_view format, const A&... args) {
    if (!Enabled(level)) return;
    std::string message;
    // Room for the arguments as well: most messages are then made in one
    // allocation rather than grown through several.
    message.reserve(format.size() + kMessageArgumentRoom);
    AppendF(message, format, args...);
    Write(level, message, std::move(fields_));
  }
  static constexpr size_t kMessageArgumentRoom = 96;
  std::vector<Field> fields_;
};

inline Entry WithField(std::string key, std::string value) {
  return Entry().WithField(std::move(key), std::move(value));
}

template <class... A>
void Errorf(std::string_view format, const A&... args) {
  Entry().Errorf(format, args...);
}
template <class... A>
void Warnf(std::string_view format, const A&... args) {
  Entry().Warnf(format, args...);
}
template <class... A>
void Infof(std::string_view format, const A&... args) {
  Entry().Infof(format, args...);
}
template <class... A>
void Debugf(std::string_view format, const A&... args) {
  Entry().Debugf(format, args...);
}
template <class... A>
void Tracef(std::string_view format, const A&... args) {
  Entry().Tracef(format, args...);
}

}  // namespace base::log
