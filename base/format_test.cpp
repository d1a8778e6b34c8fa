/*
 * Compares formatted results with exact expected text, from single values up to nested records.
 * The structs at the top each bring their own AppendValue, which the templates in format.h find
 * through argument-dependent lookup, just as they would for a type from another namespace. Most
 * tests fill a table of got and want pairs and pass it to Check, so all results of a table are
 * computed before the first comparison.
 */
#include "base/format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/quote.h"
#include "base/testing/fd_capture.h"

namespace base {
namespace {

// Serves both as a direct field of Path and as the element of its vector.
struct Hop {
  std::string type;
  int64_t code;
};
// Fields print in the order of the calls, and Finish must come last because it writes the closing
// brace.
void AppendValue(std::string& out, const Hop& hop, const FormatSpec& style) {
  RecordWriter(out, style).Field("Type", hop.type).Field("Code", hop.code).Finish();
}

struct Path {
  std::string id;
  Hop first;
  std::vector<Hop> rest;
};
// First reaches Hop's AppendValue directly, Rest through the vector overload, which adds the
// brackets; both get the '+' flag from Field.
void AppendValue(std::string& out, const Path& path, const FormatSpec& style) {
  RecordWriter(out, style)
      .Field("Id", path.id)
      .Field("First", path.first)
      .Field("Rest", path.rest)
      .Finish();
}

struct Response {
  std::string env;
  int32_t code;
  int32_t sub_code;
};
// The printed names are the strings given here, independent of the member names.
void AppendValue(std::string& out, const Response& r, const FormatSpec& style) {
  RecordWriter(out, style)
      .Field("NexthopEnv", r.env)
      .Field("ErrCode", r.code)
      .Field("ErrSubCode", r.sub_code)
      .Finish();
}

// Pairs a double with an integer, the two kinds a '+' flag could sign, to show that %+v signs
// neither.
struct Rate {
  double per_ms;
  int64_t bytes;
};
void AppendValue(std::string& out, const Rate& r, const FormatSpec& style) {
  RecordWriter(out, style).Field("PerMs", r.per_ms).Field("Bytes", r.bytes).Finish();
}

struct Case {
  std::string got;
  std::string want;
};

// EXPECT_EQ carries on after a mismatch, so one run shows every wrong case; the index counts from
// 0 in table order.
void Check(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(FormatTest, NaturalForms) {
  const Path path{"connId", {"App", 0}, {{"a", 1}, {"b", -2}}};
  // The smallest int64_t is written as a subtraction because 9223372036854775808 doesn't fit a
  // signed 64-bit literal. The uint8_t elements must print as numbers, not as characters.
  Check({
      {Sprintf("%v|%v|%v", std::string("text"), std::string_view("view"), "chars"),
       "text|view|chars"},
      {Sprintf("[%v]", std::string()), "[]"},
      {Sprintf("%v %v %v", 42, -7, int64_t{-9223372036854775807 - 1}),
       "42 -7 -9223372036854775808"},
      {Sprintf("%v", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%v", Error::New("read: connection reset")), "read: connection reset"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v", std::vector<uint8_t>{0, 7, 255}), "[0 7 255]"},
      {Sprintf("%v", std::vector<uint8_t>{}), "[]"},
      {Sprintf("%v", Response{"", 0, 0}), "{ 0 0}"},
      {Sprintf("%+v", Response{"", 0, 0}), "{NexthopEnv: ErrCode:0 ErrSubCode:0}"},
      {Sprintf("%v", path), "{connId {App 0} [{a 1} {b -2}]}"},
      {Sprintf("%+v", path),
       "{Id:connId First:{Type:App Code:0} Rest:[{Type:a Code:1} {Type:b Code:-2}]}"},
      // The '+' of %+v asks for field names, not for signs.
      {Sprintf("%+v", Rate{250, 1000}), "{PerMs:250 Bytes:1000}"},
      {Sprintf("%+v %+v", 1.5, 7), "1.5 7"},
      {Sprintf("%+.1f %+d", 1.5, 7), "+1.5 +7"},
      {Sprintf("%d %s", 12, "s"), "12 s"},
      {Sprintf("100%%"), "100%"},
      {Errorf("dial %s: %d", "x", 3).Message(), "dial x: 3"},
  });
}

TEST(FormatTest, FloatsShortestRoundTrip) {
  // The values sit on both sides of the exponent limits: 0.0001 (-4) and 123456 (5) stay in fixed
  // form, 5e-5 and 1234567 (6) don't. The sum 0.1 + 0.2 needs all 17 digits to read back.
  const std::vector<std::pair<double, std::string>> cases = {
      {250, "250"},
      {-1, "-1"},
      {0, "0"},
      {1000.0 / 3.0, "333.3333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e6, "1.5e+06"},
      {5e-5, "5e-05"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {-2.5e-7, "-2.5e-07"},
  };
  for (const auto& [value, want] : cases) {
    // Checks the path through Format and the direct call, which must agree.
    EXPECT_EQ(Sprintf("%v", value), want);
    EXPECT_EQ(FormatFloat(value), want);
  }
}

TEST(FormatTest, FixedPointRoundsTheBinaryValue) {
  // 0.125 and 2.5 are exact in binary and so are real ties. -0.0004 keeps its minus although every
  // digit left is zero.
  Check({
      {Sprintf("%.3f", 8.16496580927726), "8.165"},
      {Sprintf("%.3f", 0.4714045207910317), "0.471"},
      // 1.0005 is stored as 1.000499999999999989..., so it rounds down.
      {Sprintf("%.3f", 1.0005), "1.000"},
      {Sprintf("%.3f", 20.0), "20.000"},
      {Sprintf("%.3f", 0.5), "0.500"},
      // Exact ties go to the even digit.
      {Sprintf("%.2f", 0.125), "0.12"},
      {Sprintf("%.0f", 2.5), "2"},
      {Sprintf("%.3f", -0.0004), "-0.000"},
      {Sprintf("%f", 1.5), "1.500000"},
  });
}

TEST(FormatTest, Hexadecimal) {
  // Integers print without leading zeros, but text always gives two digits a byte, so byte 1
  // becomes 01. 0xDEADBEEF12 needs 40 bits and would show a cut to 32.
  Check({
      {Sprintf("%X %X %X", 0, 31, 255), "0 1F FF"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%X", uint64_t{0xDEADBEEF12}), "DEADBEEF12"},
      {Sprintf("%X", std::string("\x01\xab")), "01AB"},
  });
}

TEST(FormatTest, Quoted) {
  // The text with a zero byte is given its length, 7, since reading it as a plain char pointer
  // would stop after "nul". Valid characters of 2, 3 and 4 bytes stay as they are, while U+2028,
  // also valid, is escaped.
  Check({
      {Sprintf("%q", "plain"), "\"plain\""},
      {Sprintf("%q", ""), "\"\""},
      {Sprintf("%q", "say \"hi\""), "\"say \\\"hi\\\"\""},
      {Sprintf("%q", "back\\slash"), "\"back\\\\slash\""},
      {Sprintf("%q", "a\nb\tc\r"), "\"a\\nb\\tc\\r\""},
      {Sprintf("%q", std::string("\x01\x7f", 2)), "\"\\x01\\x7f\""},
      {Sprintf("%q", std::string("nul\0end", 7)), "\"nul\\x00end\""},
      {Sprintf("%q", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {Sprintf("%q", "bad\xff"), "\"bad\\xff\""},
      // A cut-off sequence and an overlong encoding are bytes, not characters.
      {Sprintf("%q", "cut\xc3"), "\"cut\\xc3\""},
      {Sprintf("%q", "\xc0\xaf"), "\"\\xc0\\xaf\""},
      {Sprintf("%q", "\xe2\x80\xa8"), "\"\\u2028\""},
      {Quote("x"), "\"x\""},
  });
}

TEST(FormatTest, WidthAndMissingArguments) {
  // The bar makes trailing blanks visible. "dial done" has 9 characters, so 35 blanks fill 44; the
  // accented word has 4 characters in 5 bytes and gets 2 blanks, not 1.
  Check({
      {Sprintf("%-44s|", "dial done"), "dial done" + std::string(35, ' ') + "|"},
      {Sprintf("%-44s|", std::string(50, 'x')), std::string(50, 'x') + "|"},
      {Sprintf("%-6s|", "caf\xc3\xa9"), "caf\xc3\xa9  |"},
      {Sprintf("%6s|", "ab"), "    ab|"},
      {Sprintf("%5d|%-5d|", 42, 42), "   42|42   |"},
      {Sprintf("%04d %05d", 12, -42), "0012 -0042"},
      {Sprintf("%v %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%v"), "%!v(MISSING)"},
  });
}

TEST(FormatTest, PrintfWritesToStandardOutput) {
  // Captures descriptor 1 itself, because Printf writes there without going through stdio buffers.
  EXPECT_EQ(testutil::CaptureOutput(1, [] { Printf("    %d probes sent.\n", 3); }),
            "    3 probes sent.\n");
}

}  // namespace
}  // namespace base
