// Unicode classification for the quoting code.
#pragma once

namespace base {

// Whether quoting keeps `r` raw: true for letters, marks, numbers, punctuation
// and symbols (general categories L, M, N, P, S) and for the ASCII space U+0020.
// False for every other space, line and paragraph separators, format
// characters (such as U+200B, U+202E, U+FEFF), controls, surrogates, private
// use, unassigned code points and values above U+10FFFF: all of these are
// invisible or ambiguous on a terminal, so a quoted text shows them escaped.
//
// The ranges come from scripts/gen_graphic_table.py, which names the Unicode
// version in base/graphic_ranges.inc; a CTest check keeps the two in step.
bool IsGraphic(char32_t r);

// Whether `r` is a space separator (general category Zs): U+0020, the
// no-break spaces and the typographic spaces. A terminal shows them as blank
// room, so terminal text may keep them raw where quoting escapes them. The
// list has not changed since Unicode 6.3; a test holds it against the
// installed Unicode data.
bool IsSpaceSeparator(char32_t r);

}  // namespace base
