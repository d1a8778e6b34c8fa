#include "base/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace base {
namespace {

std::string CodePoint(char32_t r) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  return buf;
}

struct Case {
  char32_t r;
  bool graphic;
  const char* what;
};

// Boundary values were read from UnicodeData.txt of Unicode 15.0.0: the first
// and last code point of a range and the one just outside it.
constexpr Case kCases[] = {
    // ASCII and Latin-1, the fast path.
    {U'A', true, "Lu"},
    {0x0020, true, "the ASCII space"},
    {0x0021, true, "Po, first after the space"},
    {0x007E, true, "Sm, last before DEL"},
    {0x0000, false, "Cc"},
    {0x0009, false, "Cc tab"},
    {0x001F, false, "Cc, last C0 control"},
    {0x007F, false, "Cc DEL"},
    {0x0080, false, "Cc, first C1 control"},
    {0x009F, false, "Cc, last C1 control"},
    {0x00A0, false, "Zs no-break space"},
    {0x00A1, true, "Po"},
    {0x00AC, true, "Sm, just before the soft hyphen"},
    {0x00AD, false, "Cf soft hyphen"},
    {0x00AE, true, "So, just after the soft hyphen"},
    {0x00FF, true, "Ll, last Latin-1"},
    {0x0100, true, "Lu, first after the fast path"},
    // Marks, numbers, punctuation beyond Latin-1.
    {0x0301, true, "Mn combining acute"},
    {0x0660, true, "Nd Arabic-Indic zero"},
    {0x2010, true, "Pd hyphen"},
    {0xFFFD, true, "So replacement character"},
    {0x1F600, true, "So emoji"},
    {0xE0100, true, "Mn, first variation selector supplement"},
    {0xE01EF, true, "Mn, last variation selector supplement"},
    {0xE01F0, false, "Cn after the variation selectors"},
    // Unassigned gaps between assigned code points.
    {0x0377, true, "Ll before a gap"},
    {0x0378, false, "Cn"},
    {0x0379, false, "Cn"},
    {0x037A, true, "Lm after the gap"},
    {0xFFFE, false, "Cn noncharacter"},
    {0xFFFF, false, "Cn noncharacter"},
    {0x1FFFE, false, "Cn noncharacter"},
    {0x10FFFF, false, "Cn, last code point"},
    // Ranges given as First/Last pairs in the data.
    {0x3400, true, "Lo, first CJK extension A"},
    {0x4DBF, true, "Lo, last CJK extension A"},
    {0x4E00, true, "Lo, first CJK ideograph"},
    {0x9FFF, true, "Lo, last CJK ideograph"},
    {0xA000, true, "Lo Yi, just after the CJK range"},
    {0xAC00, true, "Lo, first Hangul syllable"},
    {0xD7A3, true, "Lo, last Hangul syllable"},
    {0xD7A4, false, "Cn, just after the Hangul syllables"},
    {0xD7AF, false, "Cn, last before Hangul Jamo extended B"},
    {0xD7B0, true, "Lo, first Hangul Jamo extended B"},
    {0x17000, true, "Lo, first Tangut ideograph"},
    {0x187F7, true, "Lo, last Tangut ideograph"},
    {0x187F8, false, "Cn after Tangut"},
    {0x18D08, true, "Lo, last Tangut supplement"},
    {0x18D09, false, "Cn after the Tangut supplement"},
    {0x20000, true, "Lo, first CJK extension B"},
    {0x2A6DF, true, "Lo, last CJK extension B"},
    {0x2A6E0, false, "Cn after CJK extension B"},
    {0x31350, true, "Lo, first CJK extension H"},
    {0x323AF, true, "Lo, last CJK extension H"},
    {0x323B0, false, "Cn after CJK extension H"},
    // Surrogates and private use.
    {0xD800, false, "Cs, first high surrogate"},
    {0xDBFF, false, "Cs, last high surrogate"},
    {0xDC00, false, "Cs, first low surrogate"},
    {0xDFFF, false, "Cs, last low surrogate"},
    {0xE000, false, "Co, first private use"},
    {0xF8FF, false, "Co, last private use"},
    {0xF0000, false, "Co, first plane 15 private use"},
    {0xFFFFD, false, "Co, last plane 15 private use"},
    {0x100000, false, "Co, first plane 16 private use"},
    {0x10FFFD, false, "Co, last plane 16 private use"},
    // Spaces other than U+0020 and the separators.
    {0x1680, false, "Zs ogham space mark"},
    {0x2000, false, "Zs en quad"},
    {0x200A, false, "Zs hair space"},
    {0x202F, false, "Zs narrow no-break space"},
    {0x205F, false, "Zs medium mathematical space"},
    {0x3000, false, "Zs ideographic space"},
    {0x2028, false, "Zl line separator"},
    {0x2029, false, "Zp paragraph separator"},
    // Format characters, the ones that hide or reorder text.
    {0x061C, false, "Cf Arabic letter mark"},
    {0x200B, false, "Cf zero width space"},
    {0x202E, false, "Cf right-to-left override"},
    {0x2066, false, "Cf left-to-right isolate"},
    {0x2069, false, "Cf pop directional isolate"},
    {0xFEFF, false, "Cf byte order mark"},
    {0xFFF9, false, "Cf interlinear annotation anchor"},
    {0xE0001, false, "Cf language tag"},
    {0xE007F, false, "Cf cancel tag"},
    // Not code points at all.
    {0x110000, false, "above U+10FFFF"},
    {0x7FFFFFFF, false, "far above U+10FFFF"},
    {0xFFFFFFFF, false, "largest char32_t"},
};

TEST(IsGraphicTest, ClassesAndBoundaries) {
  for (const Case& c : kCases) {
    EXPECT_EQ(IsGraphic(c.r), c.graphic) << CodePoint(c.r) << " (" << c.what << ")";
  }
}

struct Range {
  char32_t first;
  char32_t last;
};
constexpr Range kTable[] = {
#include "base/graphic_ranges.inc"
};

// Walks the table once alongside every code point, so the fast path for
// ASCII and Latin-1 and each edge of the binary search meet a reference that
// shares no code with them.
TEST(IsGraphicTest, AgreesWithTheTableAtEveryCodePoint) {
  const Range* next = std::begin(kTable);
  int mismatches = 0;
  for (char32_t r = 0; r <= 0x10FFFF && mismatches < 10; ++r) {
    while (next != std::end(kTable) && next->last < r) ++next;
    const bool want = next != std::end(kTable) && next->first <= r;
    if (IsGraphic(r) != want) {
      ADD_FAILURE() << CodePoint(r) << ": IsGraphic says " << !want;
      ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(IsSpaceSeparatorTest, ClassesAndBoundaries) {
  const struct {
    char32_t r;
    bool zs;
  } cases[] = {
      {0x0020, true},  {0x00A0, true},  {0x1680, true},    {0x2000, true},  {0x200A, true},
      {0x202F, true},  {0x205F, true},  {0x3000, true},    {0x001F, false}, {0x0009, false},
      {0x0021, false}, {0x009F, false}, {0x00A1, false},   {0x1FFF, false}, {0x200B, false},
      {0x2028, false}, {0x2029, false}, {0x180E, false},   {0x202E, false}, {0xFEFF, false},
      {U'A', false},   {0x3001, false}, {0x110000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSpaceSeparator(c.r), c.zs) << CodePoint(c.r);
}

// The Zs list is written out by hand; the installed Unicode data is the
// reference it must match at every code point.
TEST(IsSpaceSeparatorTest, AgreesWithTheUnicodeData) {
  std::ifstream data("/usr/share/unicode/UnicodeData.txt");
  if (!data) GTEST_SKIP() << "no UnicodeData.txt (package unicode-data)";
  std::set<char32_t> zs;
  for (std::string line; std::getline(data, line);) {
    std::istringstream fields(line);
    std::string code, name, category;
    std::getline(fields, code, ';');
    std::getline(fields, name, ';');
    std::getline(fields, category, ';');
    if (category == "Zs") zs.insert(static_cast<char32_t>(std::stoul(code, nullptr, 16)));
  }
  ASSERT_FALSE(zs.empty());
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    EXPECT_EQ(IsSpaceSeparator(r), zs.count(r) == 1) << CodePoint(r);
  }
}

}  // namespace
}  // namespace base
