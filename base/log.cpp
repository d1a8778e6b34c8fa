#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/fd_output.h"
#include "base/quote.h"
#include "base/reserve.h"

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

bool IsBareValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), IsBareChar);
}

void AppendLogValue(std::string& out, std::string_view value) {
  if (IsBareValue(value)) {
    out += value;
  } else {
    AppendQuoted(out, value);
  }
}

// Characters (code points) of valid UTF-8 text.
size_t CharCount(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// RFC 3339 in local time with whole seconds; a zero offset is written "Z".
// Written digit by digit: it runs for every line, and the C formatting
// functions cost more than the rest of a short line. The longest form,
// with an offset, takes 25 bytes.
size_t FormatLocalTimestamp(time_t t, char* out) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char* at = out;
  auto digits = [&at](long value, int width) {
    for (int k = width - 1; k >= 0; --k) {
      at[k] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    at += width;
  };
  digits(tm.tm_year + 1900L, 4);
  *at++ = '-';
  digits(tm.tm_mon + 1L, 2);
  *at++ = '-';
  digits(tm.tm_mday, 2);
  *at++ = 'T';
  digits(tm.tm_hour, 2);
  *at++ = ':';
  digits(tm.tm_min, 2);
  *at++ = ':';
  digits(tm.tm_sec, 2);
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    *at++ = 'Z';
    return static_cast<size_t>(at - out);
  }
  *at++ = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  digits(offset / 3600, 2);
  *at++ = ':';
  digits(offset / 60 % 60, 2);
  return static_cast<size_t>(at - out);
}

// The zone the C library converts in, as far as tzset changes it: a new
// zone brings new names or a new offset.
struct ZoneMark {
  const char* names[2] = {nullptr, nullptr};
  long offset = 0;
  int daylight = 0;
  bool operator==(const ZoneMark&) const = default;
};

ZoneMark CurrentZone() {
  return ZoneMark{{::tzname[0], ::tzname[1]}, ::timezone, ::daylight};
}

// Lines come many to a second, and the conversion to local time costs more
// than the rest of a short line: each thread keeps the text of the last
// second it wrote, made in the zone it was made in. Zone rules change
// offsets only at whole seconds, so the same second in the same zone is
// always the same text.
struct TimestampCache {
  bool valid = false;
  time_t second = 0;
  ZoneMark zone;
  char text[32] = {};
  size_t size = 0;
};

void AppendLocalTimestamp(std::string& out, Time now) {
  thread_local TimestampCache cache;
  const auto t =
      static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  if (!cache.valid || cache.second != t || !(cache.zone == CurrentZone())) {
    cache.size = FormatLocalTimestamp(t, cache.text);
    // Read after the conversion, which sets the zone up on its first use.
    cache.zone = CurrentZone();
    cache.second = t;
    cache.valid = true;
  }
  out.append(cache.text, cache.size);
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
  (void)WriteAll(2, line);  // a broken log has nowhere to report to
}

// The line up to the message: time, level and "msg=", or on a terminal the
// coloured level and the seconds counter.
void AppendHead(std::string& line, Level level, Time now, bool terminal) {
  if (terminal) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - StartTime()).count();
    if (elapsed < 0) elapsed = 0;  // the wall clock stepped back
    AppendF(line, "\x1b[%dm%s\x1b[0m[%04d] ", Colour(level), ShortName(level), elapsed);
  } else {
    // Quoted for its colons; nothing else in it needs escaping.
    line += "time=\"";
    AppendLocalTimestamp(line, now);
    line += "\" level=";
    line += LevelName(level);
    line += " msg=";
  }
}

// The extra fields, already sorted, and the line end. On a terminal a key
// is terminal text like the message: keys come from the code, but nothing
// in a line may drive the terminal.
void AppendFieldsAndEnd(std::string& line, Level level, const std::vector<Field>& fields,
                        bool terminal) {
  for (const auto& f : fields) {
    if (terminal) {
      AppendF(line, " \x1b[%dm", Colour(level));
      AppendEscaped(line, f.key, Escaping::kTerminal);
      line += "\x1b[0m=";
    } else {
      line += ' ';
      line += f.key;
      line += '=';
    }
    AppendLogValue(line, f.value);
  }
  line += '\n';
}

// The head of a line is at most 51 bytes (a time with its offset and
// "warning", or a colour code and a counter of 20 digits).
constexpr size_t kLineHeadRoom = 64;

// On a terminal the message is padded to this many characters, so that the
// fields of short lines stand in a column.
constexpr size_t kTerminalMessageWidth = 44;

size_t TerminalPadding(size_t chars) {
  return chars < kTerminalMessageWidth ? kTerminalMessageWidth - chars : 0;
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

namespace {
thread_local int mutes_on_this_thread = 0;
}  // namespace

bool Enabled(Level level) {
  return level <= Level::kInfo && mutes_on_this_thread == 0;
}

MuteThisThread::MuteThisThread() noexcept {
  ++mutes_on_this_thread;
}
MuteThisThread::~MuteThisThread() {
  --mutes_on_this_thread;
}

namespace {

// How a message is escaped where it goes.
Escaping MessageEscaping(bool terminal, bool one_line) {
  if (!terminal) return Escaping::kQuoted;
  return one_line ? Escaping::kTerminalLine : Escaping::kTerminal;
}

// Appends the whole line, newline included, to `line`.
void AppendLine(std::string& line, Level level, std::string_view message,
                std::vector<Field>& fields, Time now, bool terminal, bool one_line) {
  SortFields(fields);
  // One allocation for the whole line in the common case: the head, the
  // message with room for a few escapes, the fields.
  size_t room = kLineHeadRoom + message.size() + message.size() / 16 + 16;
  for (const auto& f : fields) room += f.key.size() + f.value.size() + 16;
  if (terminal) room += kTerminalMessageWidth;
  line.reserve(line.size() + room);
  AppendHead(line, level, now, terminal);
  if (terminal) {
    const size_t start = line.size();
    AppendEscaped(line, message, MessageEscaping(terminal, one_line));
    line.append(TerminalPadding(CharCount(std::string_view(line).substr(start))), ' ');
  } else {
    AppendLogValue(line, message);
  }
  AppendFieldsAndEnd(line, level, fields, terminal);
}

// A line is built in a buffer its thread keeps, up to this size.
constexpr size_t kKeptLineBytes = 4096;

}  // namespace

std::string FormatLine(Level level, std::string_view message, std::vector<Field> fields, Time now,
                       bool terminal, bool one_line) {
  std::string line;
  AppendLine(line, level, message, fields, now, terminal, one_line);
  return line;
}

void Write(Level level, std::string_view message, std::vector<Field> fields) {
  if (!Enabled(level)) return;
  State& state = GlobalState();
  std::lock_guard<std::mutex> lock(state.mu);
  const Output& out = state.output;
  const Time now = out.clock ? out.clock() : Now();
  thread_local std::string line;
  line.clear();
  AppendLine(line, level, message, fields, now, out.terminal, out.one_line);
  if (out.sink) out.sink(line);
  if (line.capacity() > kKeptLineBytes) std::string().swap(line);
}

namespace {

// The escaped size of a long message as the current output shows it.
EscapedSize LongMessageSize(std::string_view message, bool terminal, bool one_line) {
  if (!terminal && IsBareValue(message)) return EscapedSize{message.size(), CharCount(message)};
  return MeasureEscaped(message, MessageEscaping(terminal, one_line));
}

}  // namespace

Error WriteLong(Level level, std::string&& message, std::vector<Field> fields) {
  if (!Enabled(level)) return Error();
  State& state = GlobalState();
  std::lock_guard<std::mutex> lock(state.mu);
  const Output& out = state.output;
  const Time now = out.clock ? out.clock() : Now();
  SortFields(fields);
  std::string head, tail;
  AppendHead(head, level, now, out.terminal);
  AppendFieldsAndEnd(tail, level, fields, out.terminal);

  // The line takes shape inside the message's own buffer: the message moves
  // to the end of the room its escaped form will fill, and the escaping,
  // which never writes ahead of what it has read, runs forward over it.
  const size_t textSize = message.size();
  const bool bare = !out.terminal && IsBareValue(message);
  const Escaping escaping = MessageEscaping(out.terminal, out.one_line);
  const EscapedSize escaped = LongMessageSize(message, out.terminal, out.one_line);
  const size_t padding = out.terminal ? TerminalPadding(escaped.chars) : 0;
  const size_t lineSize = head.size() + escaped.bytes + padding + tail.size();
  // Reserving before resizing lets the old buffer go before the new one is
  // filled, so the two are never resident at once.
  if (Error err = ReserveExactly(message, lineSize)) return err;
  message.resize(lineSize);
  char* const line = message.data();
  char* const text = line + head.size() + escaped.bytes - textSize;
  std::memmove(text, line, textSize);
  std::memcpy(line, head.data(), head.size());
  char* at = line + head.size();
  at = bare ? at + textSize : EscapeTo(at, std::string_view(text, textSize), escaping);
  std::memset(at, ' ', padding);
  std::memcpy(at + padding, tail.data(), tail.size());
  if (out.sink) out.sink(message);
  return Error();
}

Error ReserveLongLine(std::string& message, const std::vector<Field>& fields) {
  bool terminal = false;
  bool one_line = false;
  {
    State& state = GlobalState();
    std::lock_guard<std::mutex> lock(state.mu);
    terminal = state.output.terminal;
    one_line = state.output.one_line;
  }
  std::vector<Field> sorted = fields;
  SortFields(sorted);
  std::string tail;
  AppendFieldsAndEnd(tail, Level::kError, sorted, terminal);
  const EscapedSize escaped = LongMessageSize(message, terminal, one_line);
  const size_t padding = terminal ? TerminalPadding(escaped.chars) : 0;
  return ReserveExactly(message, kLineHeadRoom + escaped.bytes + padding + tail.size());
}

bool NoColourRequested() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && value[0] != '\0';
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
  auto stderr_now = std::make_shared<StoppableOutput>(2);
  out.write_now = [stderr_now](std::string_view text) { return stderr_now->WriteNow(text); };
  out.terminal = ::isatty(2) == 1;
  out.clock = Now;
  return out;
}

Time ProcessStart() {
  return StartTime();
}

}  // namespace base::log
