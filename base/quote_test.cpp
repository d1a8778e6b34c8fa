#include "base/quote.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace base {
namespace {

struct Case {
  const char* what;
  std::string text;
  std::string quoted;    // between the quotes
  std::string terminal;  // terminal text
};

// One row per class of character and per boundary between classes. The
// quoted column keeps exactly the graphic characters and U+0020; the
// terminal column also keeps the other space separators, tabs, newlines, a
// CR that ends a line, quotes and backslashes.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // Graphic: letters, marks, numbers, punctuation, symbols.
      {"letter", "A", "A", "A"},
      {"Latin-1 letter", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"combining mark", "e\xcc\x81", "e\xcc\x81", "e\xcc\x81"},
      {"CJK ideograph U+4E2D", "\xe4\xb8\xad", "\xe4\xb8\xad", "\xe4\xb8\xad"},
      {"emoji U+1F600", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"Arabic-Indic digit", "\xd9\xa0", "\xd9\xa0", "\xd9\xa0"},
      {"U+00A1, first graphic after the no-break space", "\xc2\xa1", "\xc2\xa1", "\xc2\xa1"},
      {"U+0377, before an unassigned gap", "\xcd\xb7", "\xcd\xb7", "\xcd\xb7"},
      {"U+F900, just after private use", "\xef\xa4\x80", "\xef\xa4\x80", "\xef\xa4\x80"},
      {"ASCII space", "a b", "a b", "a b"},
      {"quote and backslash", "\"\\", "\\\"\\\\", "\"\\"},
      // Space separators other than U+0020.
      {"U+00A0 no-break space", "\xc2\xa0", "\\u00a0", "\xc2\xa0"},
      {"U+2009 thin space", "\xe2\x80\x89", "\\u2009", "\xe2\x80\x89"},
      {"U+3000 ideographic space", "\xe3\x80\x80", "\\u3000", "\xe3\x80\x80"},
      // Line and paragraph separators.
      {"U+2028 line separator", "\xe2\x80\xa8", "\\u2028", "\\u2028"},
      {"U+2029 paragraph separator", "\xe2\x80\xa9", "\\u2029", "\\u2029"},
      // Format characters.
      {"U+00AD soft hyphen", "\xc2\xad", "\\u00ad", "\\u00ad"},
      {"U+200B zero width space", "\xe2\x80\x8b", "\\u200b", "\\u200b"},
      {"U+202A left-to-right embedding", "\xe2\x80\xaa", "\\u202a", "\\u202a"},
      {"U+202E right-to-left override", "\xe2\x80\xae", "\\u202e", "\\u202e"},
      {"U+2066 left-to-right isolate", "\xe2\x81\xa6", "\\u2066", "\\u2066"},
      {"U+2069 pop directional isolate", "\xe2\x81\xa9", "\\u2069", "\\u2069"},
      {"U+FEFF byte order mark", "\xef\xbb\xbf", "\\ufeff", "\\ufeff"},
      {"U+E0001 language tag", "\xf3\xa0\x80\x81", "\\U000e0001", "\\U000e0001"},
      // Graphic, yet shown as nothing: escaped on a terminal only.
      {"U+034F combining grapheme joiner", "\xcd\x8f", "\xcd\x8f", "\\u034f"},
      {"U+115F Hangul choseong filler", "\xe1\x85\x9f", "\xe1\x85\x9f", "\\u115f"},
      {"U+1160 Hangul jungseong filler", "\xe1\x85\xa0", "\xe1\x85\xa0", "\\u1160"},
      {"U+17B4 Khmer inherent vowel", "\xe1\x9e\xb4", "\xe1\x9e\xb4", "\\u17b4"},
      {"U+3164 Hangul filler", "\xe3\x85\xa4", "\xe3\x85\xa4", "\\u3164"},
      {"U+FFA0 halfwidth Hangul filler", "\xef\xbe\xa0", "\xef\xbe\xa0", "\\uffa0"},
      {"emoji with a variation selector", "\xe2\x9d\xa4\xef\xb8\x8f", "\xe2\x9d\xa4\xef\xb8\x8f",
       "\xe2\x9d\xa4\xef\xb8\x8f"},
      // Private use, unassigned, noncharacters.
      {"U+E000 private use", "\xee\x80\x80", "\\ue000", "\\ue000"},
      {"U+F8FF last private use", "\xef\xa3\xbf", "\\uf8ff", "\\uf8ff"},
      {"U+F0000 plane 15 private use", "\xf3\xb0\x80\x80", "\\U000f0000", "\\U000f0000"},
      {"U+0378 unassigned", "\xcd\xb8", "\\u0378", "\\u0378"},
      {"U+FFFF noncharacter", "\xef\xbf\xbf", "\\uffff", "\\uffff"},
      {"U+10FFFF last code point", "\xf4\x8f\xbf\xbf", "\\U0010ffff", "\\U0010ffff"},
      // C0 controls, DEL and C1 controls.
      {"NUL", std::string(1, '\0'), "\\x00", "\\x00"},
      {"named escapes", "\a\b\f\v", "\\a\\b\\f\\v", "\\a\\b\\f\\v"},
      {"ESC", "\x1b", "\\x1b", "\\x1b"},
      {"U+001F", "\x1f", "\\x1f", "\\x1f"},
      {"DEL", "\x7f", "\\x7f", "\\x7f"},
      {"U+0080 first C1 control", "\xc2\x80", "\\u0080", "\\u0080"},
      {"U+0085 next line", "\xc2\x85", "\\u0085", "\\u0085"},
      {"U+009B control sequence introducer", "\xc2\x9b", "\\u009b", "\\u009b"},
      {"U+009F last C1 control", "\xc2\x9f", "\\u009f", "\\u009f"},
      // Tabs and line ends.
      {"tab", "a\tb", "a\\tb", "a\tb"},
      {"newline", "a\nb", "a\\nb", "a\nb"},
      {"CR LF", "a\r\nb", "a\\r\\nb", "a\r\nb"},
      {"lone CR", "a\rb", "a\\rb", "a\\rb"},
      {"CR at the end", "a\r", "a\\r", "a\\r"},
      {"CR CR LF", "\r\r\n", "\\r\\r\\n", "\\r\r\n"},
      {"LF CR", "\n\r", "\\n\\r", "\n\\r"},
      // Bytes that are not UTF-8.
      {"invalid byte", "bad\xff", "bad\\xff", "bad\\xff"},
      {"lone continuation byte", "\x80", "\\x80", "\\x80"},
      {"cut-off sequence", "cut\xc3", "cut\\xc3", "cut\\xc3"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
      {"encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
      // What a hostile peer sends to a terminal.
      {"window title", "\x1b]2;owned\a", "\\x1b]2;owned\\a", "\\x1b]2;owned\\a"},
      {"clear screen", "\x1b[2J", "\\x1b[2J", "\\x1b[2J"},
      {"8-bit CSI",
       "\xc2\x9b"
       "2J",
       "\\u009b2J", "\\u009b2J"},
  };
  return cases;
}

TEST(EscapingTest, QuotedKeepsExactlyTheGraphicCharacters) {
  for (const Case& c : Cases()) {
    EXPECT_EQ(Quote(c.text), "\"" + c.quoted + "\"") << c.what;
  }
}

TEST(EscapingTest, TerminalTextNeutralisesWhatATerminalActsOn) {
  for (const Case& c : Cases()) {
    std::string out = "head:";
    AppendEscaped(out, c.text, Escaping::kTerminal);
    EXPECT_EQ(out, "head:" + c.terminal) << c.what;
  }
}

// As terminal text, but no tab or line end is left raw to start a line of
// its own.
TEST(EscapingTest, TerminalLineTextIsTerminalTextOnOneLine) {
  for (const Case& c : Cases()) {
    std::string want = "head:";
    for (char ch : c.terminal) {
      if (ch == '\n') {
        want += "\\n";
      } else if (ch == '\t') {
        want += "\\t";
      } else if (ch == '\r') {
        want += "\\r";
      } else {
        want += ch;
      }
    }
    std::string out = "head:";
    AppendEscaped(out, c.text, Escaping::kTerminalLine);
    EXPECT_EQ(out, want) << c.what;
  }
}

size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Texts made of the pieces the escaping treats differently, in random order,
// so that runs, runes, escapes and the CR look-ahead meet at every boundary.
std::vector<std::string> MixedTexts() {
  const std::string pieces[] = {
      "plain text",
      "\"",
      "\\",
      "\t",
      "\n",
      "\r",
      "\r\n",
      "\x1b",
      std::string(1, '\0'),
      "\x7f",
      "\xc3\xa9",
      "\xc2\xa0",
      "\xc2\x85",
      "\xe2\x80\xae",
      "\xe4\xb8\xad",
      "\xef\xbb\xbf",
      "\xf0\x9f\x98\x80",
      "\xf3\xb0\x80\x80",
      "\xff",
      "\xc3",
      "\xe2\x80",
      "\xed\xa0\x80",
  };
  std::mt19937 rng(12345);
  std::vector<std::string> texts = {""};
  for (const std::string& p : pieces) texts.push_back(p);
  for (int i = 0; i < 500; ++i) {
    std::string text;
    const int count = static_cast<int>(rng() % 12);
    for (int k = 0; k < count; ++k) text += pieces[rng() % std::size(pieces)];
    texts.push_back(text);
  }
  texts.push_back(std::string(1000, '\0'));
  texts.push_back(std::string(1000, '\xff'));
  return texts;
}

TEST(EscapingTest, MeasureMatchesWhatIsWritten) {
  for (Escaping escaping : {Escaping::kQuoted, Escaping::kTerminal, Escaping::kTerminalLine}) {
    for (const std::string& text : MixedTexts()) {
      std::string out;
      AppendEscaped(out, text, escaping);
      const EscapedSize size = MeasureEscaped(text, escaping);
      EXPECT_EQ(size.bytes, out.size()) << Quote(text);
      EXPECT_EQ(size.chars, CodePoints(out)) << Quote(text);
    }
  }
}

// The tightest placement EscapeTo allows: the text ends where its escaped
// form will end, so every step writes right up to what it has just read.
TEST(EscapingTest, EscapingInPlaceGivesTheSameText) {
  for (Escaping escaping : {Escaping::kQuoted, Escaping::kTerminal, Escaping::kTerminalLine}) {
    for (const std::string& text : MixedTexts()) {
      std::string want;
      AppendEscaped(want, text, escaping);
      std::string buffer(want.size(), '?');
      const size_t at = want.size() - text.size();
      buffer.replace(at, text.size(), text);
      char* end = EscapeTo(buffer.data(), std::string_view(buffer).substr(at), escaping);
      EXPECT_EQ(end, buffer.data() + buffer.size()) << Quote(text);
      EXPECT_EQ(buffer, want) << Quote(text);
    }
  }
}

// The escaped form unit by unit, each escaped alone: a rune, a byte that
// begins none, or in terminal text a CR LF. Units of at most 4 bytes never
// make a run of their own worth scanning; the whole text's escaped form
// must equal theirs joined, wherever the runs of plain text happen to
// start and end.
std::string UnitByUnit(std::string_view text, Escaping escaping) {
  std::string inner;
  for (size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    size_t len = std::max<size_t>(DecodeRune(text.substr(i), rune), 1);
    if (escaping == Escaping::kTerminal && text.substr(i, 2) == "\r\n") len = 2;
    std::string unit;
    AppendEscaped(unit, text.substr(i, len), escaping);
    inner += escaping == Escaping::kQuoted ? unit.substr(1, unit.size() - 2) : unit;
    i += len;
  }
  return escaping == Escaping::kQuoted ? "\"" + inner + "\"" : inner;
}

// Plain text around one byte of every value in every place of a word, and
// around the pieces of the mixed texts at every offset: whatever the word
// scan skips must be what the byte-wise judgement lets through.
std::vector<std::string> TextsAcrossWords() {
  std::vector<std::string> texts;
  const std::string plain = "abcdefghijklmnopqrstuvwxyz ~!#[]";
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 17; ++at) {
      std::string text = plain.substr(0, 20);
      text[at] = static_cast<char>(b);
      texts.push_back(text);
    }
  }
  for (const std::string& piece : MixedTexts()) {
    for (size_t at = 0; at < 9; ++at) {
      texts.push_back(plain.substr(0, at) + piece + plain + piece + plain.substr(0, at));
    }
  }
  return texts;
}

TEST(EscapingTest, RunsOfPlainTextChangeNothing) {
  for (Escaping escaping : {Escaping::kQuoted, Escaping::kTerminal, Escaping::kTerminalLine}) {
    for (const std::string& text : TextsAcrossWords()) {
      std::string out = "head:";
      AppendEscaped(out, text, escaping);
      ASSERT_EQ(out, "head:" + UnitByUnit(text, escaping))
          << Quote(text) << " escaping " << static_cast<int>(escaping);
    }
  }
}

}  // namespace
}  // namespace base
