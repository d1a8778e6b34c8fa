#include "base/quote.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/unicode.h"

namespace base {
namespace {

// Where escaped output goes. One escaping routine serves all three, so the
// size measured up front is exactly what is written afterwards.
//   Raw: bytes of the text taken over as they are (`chars` code points).
//   Put: ASCII the escaping made up itself.
struct AppendOut {
  std::string& out;
  void Raw(const char* src, size_t n, size_t /*chars*/) { out.append(src, n); }
  void Put(char c) { out += c; }
  void Put(std::string_view ascii) { out.append(ascii); }
};

struct CountOut {
  EscapedSize size;
  void Raw(const char* /*src*/, size_t n, size_t chars) {
    size.bytes += n;
    size.chars += chars;
  }
  void Put(char /*c*/) {
    ++size.bytes;
    ++size.chars;
  }
  void Put(std::string_view ascii) {
    size.bytes += ascii.size();
    size.chars += ascii.size();
  }
};

// Writes through a pointer that may trail the text being read in the same
// buffer: memmove for the text's own bytes, which may overlap.
struct PointerOut {
  char* at;
  void Raw(const char* src, size_t n, size_t /*chars*/) {
    std::memmove(at, src, n);
    at += n;
  }
  void Put(char c) { *at++ = c; }
  void Put(std::string_view ascii) {
    std::memcpy(at, ascii.data(), ascii.size());
    at += ascii.size();
  }
};

// Whether the byte at `i` goes over unchanged (a CR looks at the byte after
// it).
template <Escaping kEscaping>
bool IsPlainByte(std::string_view text, size_t i) {
  const char c = text[i];
  if (c >= 0x20 && c < 0x7F) {
    return kEscaping != Escaping::kQuoted || (c != '"' && c != '\\');
  }
  if constexpr (kEscaping == Escaping::kTerminal) {
    if (c == '\t' || c == '\n') return true;
    // Only a CR that ends a line is harmless: alone it returns the cursor
    // to overwrite what the line showed.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') return true;
  }
  return false;
}

constexpr uint64_t kEachByte = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

// Nonzero when some byte of `word` is below `limit` (at most 0x80); exact
// for that question, though not for which byte it is.
constexpr uint64_t SomeByteBelow(uint64_t word, uint8_t limit) {
  return (word - kEachByte * limit) & ~word & kHighBits;
}
constexpr uint64_t SomeByteIs(uint64_t word, uint8_t value) {
  return SomeByteBelow(word ^ (kEachByte * value), 1);
}

// True when none of the 8 bytes may need care: all printable ASCII, and
// for quoting no quote or backslash. Tabs and line ends in terminal text
// fail it too and are judged byte by byte.
template <Escaping kEscaping>
bool IsPlainWord(uint64_t word) {
  uint64_t care = (word & kHighBits) | SomeByteBelow(word, 0x20) | SomeByteIs(word, 0x7F);
  if constexpr (kEscaping == Escaping::kQuoted) {
    care |= SomeByteIs(word, '"') | SomeByteIs(word, '\\');
  }
  return care == 0;
}

// The end of the run of bytes from `i` on that go over unchanged. Most text
// is plain ASCII, which is taken over in runs instead of rune by rune, and
// looked at 8 bytes at a time; a word that may hold a byte needing care is
// looked at byte by byte.
template <Escaping kEscaping>
size_t PlainRunEnd(std::string_view text, size_t i) {
  for (;;) {
    for (; i + sizeof(uint64_t) <= text.size(); i += sizeof(uint64_t)) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (!IsPlainWord<kEscaping>(word)) break;
    }
    const size_t wordEnd = std::min(text.size(), i + sizeof(uint64_t));
    for (; i < wordEnd; ++i) {
      if (!IsPlainByte<kEscaping>(text, i)) return i;
    }
    if (i == text.size()) return i;
  }
}

constexpr char kHex[] = "0123456789abcdef";

// `\x` and two lower-case hex digits.
template <class Out>
void PutByteEscape(Out& out, unsigned value) {
  const char escape[4] = {'\\', 'x', kHex[(value >> 4) & 0xF], kHex[value & 0xF]};
  out.Put(std::string_view(escape, sizeof escape));
}

template <class Out>
void PutRuneEscape(Out& out, char32_t r) {
  switch (r) {
    case '\a':
      return out.Put("\\a");
    case '\b':
      return out.Put("\\b");
    case '\f':
      return out.Put("\\f");
    case '\n':
      return out.Put("\\n");
    case '\r':
      return out.Put("\\r");
    case '\t':
      return out.Put("\\t");
    case '\v':
      return out.Put("\\v");
    default:
      break;
  }
  if (r < 0x80) return PutByteEscape(out, static_cast<unsigned>(r));
  const int digits = r < 0x10000 ? 4 : 8;
  char escape[10] = {'\\', digits == 4 ? 'u' : 'U'};
  for (int k = 0; k < digits; ++k) escape[2 + k] = kHex[(r >> (4 * (digits - 1 - k))) & 0xF];
  out.Put(std::string_view(escape, static_cast<size_t>(2 + digits)));
}

// Letters and marks that a terminal shows as nothing at all, so that text
// can hide behind them: the Hangul fillers, the combining grapheme joiner
// and the Khmer inherent vowels. Variation selectors, as invisible, stay:
// emoji need them.
bool ShowsAsNothing(char32_t r) {
  switch (r) {
    case 0x034F:
    case 0x115F:
    case 0x1160:
    case 0x17B4:
    case 0x17B5:
    case 0x3164:
    case 0xFFA0:
      return true;
    default:
      return false;
  }
}

template <Escaping kEscaping>
bool KeepsRaw(char32_t r) {
  if constexpr (kEscaping == Escaping::kQuoted) {
    return IsGraphic(r);
  } else {
    // A space separator shows as blank room; escaping U+00A0 in an answer
    // would only make it harder to read.
    return (IsGraphic(r) || IsSpaceSeparator(r)) && !ShowsAsNothing(r);
  }
}

// Each step reads a whole unit (a run, a rune or a byte) before it writes
// the unit's output, and no output is shorter than its input: that is what
// makes the in-place use of PointerOut safe.
template <Escaping kEscaping, class Out>
void Escape(Out& out, std::string_view text) {
  if constexpr (kEscaping == Escaping::kQuoted) out.Put('"');
  size_t i = 0;
  while (i < text.size()) {
    const size_t run = PlainRunEnd<kEscaping>(text, i);
    if (run != i) {
      out.Raw(text.data() + i, run - i, run - i);
      i = run;
      continue;
    }
    char32_t r = 0;
    const size_t len = DecodeRune(text.substr(i), r);
    if (len == 0) {
      PutByteEscape(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (kEscaping == Escaping::kQuoted && (r == '"' || r == '\\')) {
      out.Put(r == '"' ? "\\\"" : "\\\\");
    } else if (KeepsRaw<kEscaping>(r)) {
      out.Raw(text.data() + i, len, 1);
    } else {
      PutRuneEscape(out, r);
    }
    i += len;
  }
  if constexpr (kEscaping == Escaping::kQuoted) out.Put('"');
}

template <class Out>
void EscapeAs(Out& out, std::string_view text, Escaping escaping) {
  switch (escaping) {
    case Escaping::kQuoted:
      Escape<Escaping::kQuoted>(out, text);
      return;
    case Escaping::kTerminal:
      Escape<Escaping::kTerminal>(out, text);
      return;
    case Escaping::kTerminalLine:
      Escape<Escaping::kTerminalLine>(out, text);
      return;
  }
}

}  // namespace

size_t DecodeRune(std::string_view s, char32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

void AppendQuoted(std::string& out, std::string_view text) {
  AppendEscaped(out, text, Escaping::kQuoted);
}

void AppendEscaped(std::string& out, std::string_view text, Escaping escaping) {
  // Room beyond the quotes for some escapes and for what the caller adds
  // next (a log line's newline): overflowing an exact reservation by a few
  // bytes would copy a long text into a buffer of twice the size. Slack
  // that is never written is never touched, so it costs no resident memory.
  out.reserve(out.size() + text.size() + text.size() / 16 + 16);
  AppendOut sink{out};
  EscapeAs(sink, text, escaping);
}

EscapedSize MeasureEscaped(std::string_view text, Escaping escaping) {
  CountOut counter;
  EscapeAs(counter, text, escaping);
  return counter.size;
}

char* EscapeTo(char* dst, std::string_view text, Escaping escaping) {
  PointerOut writer{dst};
  EscapeAs(writer, text, escaping);
  return writer.at;
}

}  // namespace base
