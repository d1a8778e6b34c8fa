// Escaping texts for output that people read.
//
// Quoting (log values, %q): double quotes around the text, with backslash
// escapes for quotes, backslashes, every character that is not graphic
// (IsGraphic, base/unicode.h) and bytes that are not valid UTF-8, so any
// text reads back unambiguously.
//
// Terminal text (the coloured log format): no quotes, and only what a
// terminal would act on or would not show is escaped: controls other than
// tab and newline (ESC among them), a carriage return that does not end a
// line (CR LF stays), DEL, the C1 controls, invalid bytes and every other
// character that is neither graphic nor a space separator (format
// characters, bidirectional overrides, private use, unassigned ...), and
// the few letters and marks that show as nothing (the Hangul fillers, the
// combining grapheme joiner). Tabs,
// newlines, quotes and backslashes stay raw, so a multi-line answer still
// reads as lines.
//
// Terminal line text: terminal text that also escapes tabs, newlines and
// every carriage return, so that one text shows as one line whatever it
// holds: for a log that others' text must not split or forge lines in.
//
// All use the same escapes: \a \b \f \n \r \t \v, \xNN for a byte below
// 0x80 or a byte that is not valid UTF-8, \uNNNN and \UNNNNNNNN for other
// code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

enum class Escaping { kQuoted, kTerminal, kTerminalLine };

// `text` in double quotes with backslash escapes.
std::string Quote(std::string_view text);

// Quote, appended to `out` without an intermediate copy (for long texts).
void AppendQuoted(std::string& out, std::string_view text);

// The escaped form of `text`, appended to `out`.
void AppendEscaped(std::string& out, std::string_view text, Escaping escaping);

// What the escaped form of a text takes: bytes, and characters (code
// points) for padding to a width. The escaped form is always valid UTF-8.
struct EscapedSize {
  size_t bytes = 0;
  size_t chars = 0;
};
EscapedSize MeasureEscaped(std::string_view text, Escaping escaping);

// Writes the escaped form of `text` at `dst` and returns its end. `dst` may
// point into the same buffer ahead of the text, provided the escaped form
// ends no later than the text does (dst + bytes <= text end): no byte is
// written before it has been read. That lets a text of megabytes be escaped
// inside its own buffer instead of beside a copy.
char* EscapeTo(char* dst, std::string_view text, Escaping escaping);

// Decodes one UTF-8 sequence at the start of `s` (not empty); returns its
// length, or 0 when the first byte does not begin a valid, shortest-form
// sequence.
size_t DecodeRune(std::string_view s, char32_t& rune);

}  // namespace base
