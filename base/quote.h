// Quoting texts for log lines and %q: double quotes around the text, with
// backslash escapes for quotes, backslashes, characters that do not print
// and bytes that are not valid UTF-8, so any text reads back unambiguously.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `text` in double quotes with backslash escapes.
std::string Quote(std::string_view text);

// Quote, appended to `out` without an intermediate copy (for long texts).
void AppendQuoted(std::string& out, std::string_view text);

// Decodes one UTF-8 sequence at the start of `s` (not empty); returns its
// length, or 0 when the first byte does not begin a valid, shortest-form
// sequence.
size_t DecodeRune(std::string_view s, char32_t& rune);

}  // namespace base
