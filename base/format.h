// Formatted printing: Sprintf, Printf and Errorf with printf-style verbs.
//
// Verbs:
//   %v   the value in its natural form: a text unchanged, an integer in
//        decimal, a bool as true/false, an error as its message, a double as
//        FormatFloat gives it, a sequence as [a b c], a record as {a b}.
//   %+v  as %v, with records printing {Name:a Other:b}.
//   %d   decimal integer.    %s   text.    %q   quoted text (Quote, quote.h).
//   %x %X hexadecimal, lower / upper case, no prefix.
//   %f %.Nf  fixed point, N decimals (default 6), correctly rounded.
//   %%   a percent sign.
// A width (and '-' for left alignment) pads the rendered value with blanks,
// counted in characters. A missing argument prints %!v(MISSING).
//
// New types take part by providing, in their own namespace,
//   void AppendValue(std::string& out, const T& value, const base::FormatSpec& style);
// Records build their braces with RecordWriter.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/fd_output.h"

namespace base {

struct FormatSpec {
  char verb = 'v';
  bool plus = false;   // '+' flag: field names in records
  bool minus = false;  // '-' flag: pad on the right
  bool zero = false;   // '0' flag: pad numbers with zeros
  int width = -1;
  int precision = -1;
};

// The shortest text that reads back to `value`, in exponent form (1.5e+06,
// 5e-05) when the decimal exponent is below -4 or at least 6.
std::string FormatFloat(double value);

// Renderings of the built-in kinds.
void AppendValue(std::string& out, std::string_view value, const FormatSpec& style);
void AppendValue(std::string& out, const std::string& value, const FormatSpec& style);
void AppendValue(std::string& out, const char* value, const FormatSpec& style);
void AppendValue(std::string& out, bool value, const FormatSpec& style);
void AppendValue(std::string& out, double value, const FormatSpec& style);
void AppendValue(std::string& out, const Error& value, const FormatSpec& style);
void AppendSigned(std::string& out, int64_t value, const FormatSpec& style);
void AppendUnsigned(std::string& out, uint64_t value, const FormatSpec& style);

template <class T>
requires std::is_integral_v<T> &&
    (!std::is_same_v<T, bool>)void AppendValue(std::string& out, T value, const FormatSpec& style) {
  if constexpr (std::is_signed_v<T>) {
    AppendSigned(out, static_cast<int64_t>(value), style);
  } else {
    AppendUnsigned(out, static_cast<uint64_t>(value), style);
  }
}

template <class T, std::size_t N>
void AppendValue(std::string& out, std::span<T, N> values, const FormatSpec& style);

template <class T>
void AppendValue(std::string& out, const std::vector<T>& values, const FormatSpec& style) {
  AppendValue(out, std::span<const T>(values), style);
}

template <class K, class V>
void AppendValue(std::string& out, const std::map<K, V>& values, const FormatSpec& style);

// Builds "{a b}" or, under %+v, "{Name:a Other:b}". Fields print with %v
// (keeping the '+' flag), so nested records follow the same rule.
class RecordWriter {
 public:
  RecordWriter(std::string& out, const FormatSpec& style) : out_(out), plus_(style.plus) {
    out_ += '{';
  }
  template <class T>
  RecordWriter& Field(std::string_view name, const T& value) {
    if (!first_) out_ += ' ';
    first_ = false;
    if (plus_) {
      out_ += name;
      out_ += ':';
    }
    FormatSpec field;
    field.plus = plus_;
    AppendValue(out_, value, field);
    return *this;
  }
  void Finish() { out_ += '}'; }

 private:
  std::string& out_;
  bool plus_;
  bool first_ = true;
};

namespace format_internal {

struct Arg {
  const void* value;
  void (*append)(std::string& out, const void* value, const FormatSpec& style);
};

template <class T>
Arg MakeArg(const T& value) {
  return Arg{&value, [](std::string& out, const void* p, const FormatSpec& style) {
               AppendValue(out, *static_cast<const T*>(p), style);
             }};
}

void Format(std::string& out, std::string_view format, std::span<const Arg> args);

}  // namespace format_internal

// Appends the formatted text to `out`.
template <class... Args>
void AppendF(std::string& out, std::string_view format, const Args&... args) {
  const format_internal::Arg list[] = {format_internal::MakeArg(args)..., {nullptr, nullptr}};
  format_internal::Format(out, format,
                          std::span<const format_internal::Arg>(list, sizeof...(Args)));
}

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  AppendF(out, format, args...);
  return out;
}

// Formats and writes to standard output at once, in one write, unbuffered.
template <class... Args>
void Printf(std::string_view format, const Args&... args) {
  WriteAll(1, Sprintf(format, args...));
}

// A plain error whose message is the formatted text.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error::New(Sprintf(format, args...));
}

template <class T, std::size_t N>
void AppendValue(std::string& out, std::span<T, N> values, const FormatSpec& style) {
  out += '[';
  bool first = true;
  for (const auto& v : values) {
    if (!first) out += ' ';
    first = false;
    AppendValue(out, v, style);
  }
  out += ']';
}

template <class K, class V>
void AppendValue(std::string& out, const std::map<K, V>& values, const FormatSpec& style) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : values) {
    if (!first) out += ' ';
    first = false;
    AppendValue(out, k, style);
    out += ':';
    AppendValue(out, v, style);
  }
  out += ']';
}

}  // namespace base
