/*
 * Turns a format string and type-erased arguments into text appended to a string.
 * format_internal::Format scans the format once, fills a fresh FormatSpec for each verb and calls
 * the argument's append pointer, which leads to the AppendValue overload for its type. The
 * renderers for numbers, bools and text write the bare value at the end of `out` and then let Pad
 * widen just that tail, so earlier text stays untouched. A verb that doesn't suit the type leaves
 * a marker in the text instead of stopping the output.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/quote.h"

namespace base {
namespace {

// Number of characters (UTF-8 code points) in `text`, for width padding.
size_t CharCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    // Continuation bytes have the form 10xxxxxx, so counting the others counts characters:
    // "caf\xc3\xa9" has 5 bytes but 4 characters.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// `start` must be the size `out` had before the value was written. A negative width means none was
// given, longer text is never cut, and '-' wins over '0'.
void Pad(std::string& out, size_t start, const FormatSpec& style, bool numeric) {
  if (style.width < 0) return;
  const size_t have = CharCount(std::string_view(out).substr(start));
  const size_t want = static_cast<size_t>(style.width);
  if (have >= want) return;
  const size_t fill = want - have;
  if (style.minus) {
    out.append(fill, ' ');
  } else if (style.zero && numeric) {
    // Zeros go behind a sign: -42 under %05d has 3 characters, so 2 zeros inserted after the minus
    // give -0042.
    size_t at = start;
    if (at < out.size() && (out[at] == '-' || out[at] == '+')) ++at;
    out.insert(at, fill, '0');
  } else {
    out.insert(start, fill, ' ');
  }
}

// Callers return right after this, so the marker is never padded. Text "ab" under %d gives
// %!d(string=ab).
void AppendBadVerb(std::string& out, const FormatSpec& style, std::string_view type,
                   std::string_view rendered) {
  out += "%!";
  out += style.verb;
  out += '(';
  out += type;
  out += '=';
  out += rendered;
  out += ')';
}

void AppendHex(std::string& out, std::string_view bytes, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  // The unsigned type keeps bytes from 0x80 up from turning into negative indexes where char is
  // signed.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
}

void AppendFixed(std::string& out, double value, int precision) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
  // to_chars fails when the digits don't fit in `buf`, as with %.600f; the value then prints in
  // its shortest form.
  if (res.ec == std::errc()) {
    out.append(buf, res.ptr);
  } else {
    out += FormatFloat(value);
  }
}

}  // namespace

std::string FormatFloat(double value) {
  // NaN and infinities have no exponent, so they must leave before the search for 'e' below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(res.ptr - sci));
  const size_t e = text.find('e');
  int exponent = 0;
  // from_chars takes a minus but no plus, so a '+' is stepped over: 1.5e+06 is read from "06",
  // 5e-05 from "-05".
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  if (exponent < -4 || exponent >= 6) return std::string(text);
  char fixed[64];
  res = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed);
  return std::string(fixed, res.ptr);
}

void AppendValue(std::string& out, std::string_view value, const FormatSpec& style) {
  const size_t start = out.size();
  switch (style.verb) {
    case 'v':
    case 's':
      if (style.precision >= 0 && CharCount(value) > static_cast<size_t>(style.precision)) {
        size_t chars = 0, i = 0;
        // Stops at the first byte of the character after the last one kept, so no character is
        // split: with precision 4, "caf\xc3\xa9s" ends at i = 5.
        for (; i < value.size(); ++i) {
          if ((static_cast<unsigned char>(value[i]) & 0xC0) != 0x80 &&
              chars++ == static_cast<size_t>(style.precision)) {
            break;
          }
        }
        out.append(value.substr(0, i));
      } else {
        out.append(value);
      }
      break;
    case 'q':
      AppendQuoted(out, value);
      break;
    case 'x':
      AppendHex(out, value, false);
      break;
    case 'X':
      AppendHex(out, value, true);
      break;
    default:
      AppendBadVerb(out, style, "string", value);
      return;
  }
  Pad(out, start, style, false);
}

void AppendValue(std::string& out, const std::string& value, const FormatSpec& style) {
  AppendValue(out, std::string_view(value), style);
}

// A null pointer prints as empty text, because a string_view can't be built from one.
void AppendValue(std::string& out, const char* value, const FormatSpec& style) {
  AppendValue(out, std::string_view(value ? value : ""), style);
}

void AppendValue(std::string& out, bool value, const FormatSpec& style) {
  const char* text = value ? "true" : "false";
  if (style.verb != 'v' && style.verb != 't') {
    AppendBadVerb(out, style, "bool", text);
    return;
  }
  const size_t start = out.size();
  out += text;
  Pad(out, start, style, false);
}

void AppendValue(std::string& out, double value, const FormatSpec& style) {
  const size_t start = out.size();
  switch (style.verb) {
    case 'v':
    case 'g':
      out += FormatFloat(value);
      break;
    case 'f':
    case 'F':
      // Values that aren't finite take FormatFloat's spelling (+Inf, -Inf, NaN), whatever the
      // precision.
      if (std::isfinite(value)) {
        AppendFixed(out, value, style.precision < 0 ? 6 : style.precision);
      } else {
        out += FormatFloat(value);
      }
      break;
    default:
      AppendBadVerb(out, style, "float64", FormatFloat(value));
      return;
  }
  // Under %+v the flag names record fields; only the numeric verbs sign.
  if (style.plus && style.verb != 'v' && value >= 0 && std::isfinite(value)) {
    // The sign goes in before Pad runs, so it counts toward the width: 1.5 under %+06.1f gives
    // +001.5.
    out.insert(start, 1, '+');
  }
  Pad(out, start, style, true);
}

void AppendValue(std::string& out, const Error& value, const FormatSpec& style) {
  // An empty error prints <nil> whatever the verb; a set one follows the rules for text.
  if (!value) {
    const size_t start = out.size();
    out += "<nil>";
    Pad(out, start, style, false);
    return;
  }
  FormatSpec text = style;
  if (text.verb == 'v') text.verb = 's';
  AppendValue(out, std::string_view(value.Message()), text);
}

void AppendSigned(std::string& out, int64_t value, const FormatSpec& style) {
  if (value < 0 && (style.verb == 'x' || style.verb == 'X')) {
    const size_t start = out.size();
    out += '-';
    FormatSpec unpadded = style;
    // The digits must come back unpadded, or the blanks would land between the minus and them:
    // -255 under %6x is built as "-ff" and then padded as a whole.
    unpadded.width = -1;
    // Subtracting in unsigned arithmetic gives the magnitude even of the smallest int64_t, whose
    // signed negation would overflow.
    AppendUnsigned(out, 0 - static_cast<uint64_t>(value), unpadded);
    Pad(out, start, style, true);
    return;
  }
  if (value >= 0) {
    AppendUnsigned(out, static_cast<uint64_t>(value), style);
    return;
  }
  if (style.verb != 'v' && style.verb != 'd') {
    AppendBadVerb(out, style, "int", std::to_string(value));
    return;
  }
  const size_t start = out.size();
  out += std::to_string(value);
  Pad(out, start, style, true);
}

void AppendUnsigned(std::string& out, uint64_t value, const FormatSpec& style) {
  // The longest result is 20 decimal digits, for the largest 64-bit value.
  char buf[32];
  int base = 10;
  switch (style.verb) {
    case 'v':
    case 'd':
      break;
    case 'x':
    case 'X':
      base = 16;
      break;
    default:
      AppendBadVerb(out, style, "int", std::to_string(value));
      return;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, value, base);
  const size_t start = out.size();
  if (style.plus && base == 10 && style.verb == 'd') out += '+';
  for (char* p = buf; p != res.ptr; ++p) {
    // to_chars writes lower-case digits, so %X raises the letters here.
    out += (style.verb == 'X' && *p >= 'a') ? static_cast<char>(*p - 'a' + 'A') : *p;
  }
  Pad(out, start, style, true);
}

namespace format_internal {

// Each verb takes the next argument from left to right; %% takes none, and arguments left over
// print nothing.
void Format(std::string& out, std::string_view format, std::span<const Arg> args) {
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FormatSpec style;
    // Flags may come in any order; '#' and blank are accepted and ignored. A leading 0 is used up
    // here, so %05d reaches the width loop at the 5.
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '+') {
        style.plus = true;
      } else if (c == '-') {
        style.minus = true;
      } else if (c == '0') {
        style.zero = true;
      } else if (c != '#' && c != ' ') {
        break;
      }
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      // The first digit replaces the -1 that means no width: %44s goes from -1 to 4 to 44.
      style.width = (style.width < 0 ? 0 : style.width) * 10 + (format[i++] - '0');
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, so %.f prints 2.5 as 2.
      style.precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        style.precision = style.precision * 10 + (format[i++] - '0');
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    style.verb = format[i++];
    // Tested before the argument count, so a percent sign prints even when the arguments have run
    // out.
    if (style.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += style.verb;
      out += "(MISSING)";
      continue;
    }
    // The Arg holds just a pointer to the caller's object, which must live until this call
    // returns.
    const Arg& arg = args[next++];
    arg.append(out, arg.value, style);
  }
}

}  // namespace format_internal
}  // namespace base
