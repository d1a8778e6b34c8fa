/*
 * Checks the option parser from outside, through FlagSet and ParseOrExit. The table-driven tests
 * build a fresh TestFlags for each case, parse a literal argument list and compare the outcome,
 * the diagnostics, the values behind the registered pointers and the leftover arguments. The
 * expected listing kUsage describes that same option set and serves the usage, error and help
 * tests alike, so the two must change together. The last test also lets ParseOrExit end a child
 * process and checks its exit status and standard error.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace base {
namespace {

using Outcome = FlagSet::Outcome;

// Compared byte for byte, tabs included. The switch shows neither a type word nor a default,
// because false defaults are left out.
constexpr char kUsage[] =
    "Usage of ./prog:\n"
    "  -dryRun\n"
    "    \tchange nothing\n"
    "  -from string\n"
    "    \tsource address (default \"localhost:1\")\n"
    "  -n int\n"
    "    \trepeat count (default 1)\n"
    "  -to string\n"
    "    \ttarget address (default \"localhost:8080\")\n";

// One option of each kind, registered out of byte order.
struct TestFlags {
  // Must stay the first member: members are initialised in declaration order, and the pointers
  // below come from registering options in this set.
  FlagSet set{"./prog"};
  std::string* to = set.String("to", "localhost:8080", "target address");
  std::string* from = set.String("from", "localhost:1", "source address");
  int64_t* n = set.Int64("n", 1, "repeat count");
  bool* dry_run = set.Bool("dryRun", false, "change nothing");
};

TEST(FlagsTest, UsageListsOptionsInByteOrderWithDefaults) {
  TestFlags flags;
  EXPECT_EQ(flags.set.Usage(), kUsage);
}

// Zero, empty and false defaults print no default part. "Z" comes first because upper-case letters
// sort before lower-case ones in byte order, and a line break inside a usage text is followed by
// the same indent as its first line.
TEST(FlagsTest, UsageDefaultParts) {
  FlagSet set("prog");
  set.String("s", "", "empty text has no default");
  set.String("q", "a \"b\"", "quoted");
  set.Int64("zero", 0, "zero has no default");
  set.Int64("neg", -3, "negative");
  set.Bool("yes", true, "on by default");
  set.Bool("Z", false, "two\nlines");
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n"
            "  -Z\n"
            "    \ttwo\n"
            "    \tlines\n"
            "  -neg int\n"
            "    \tnegative (default -3)\n"
            "  -q string\n"
            "    \tquoted (default \"a \\\"b\\\"\")\n"
            "  -s string\n"
            "    \tempty text has no default\n"
            "  -yes\n"
            "    \ton by default (default true)\n"
            "  -zero int\n"
            "    \tzero has no default\n");
}

// The member defaults repeat those of TestFlags, so a case spells out only what it changes. Cases
// are filled by position: one that expects leftover arguments must also give `to`, `n` and
// `dry_run`.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  std::string to = "localhost:8080";
  int64_t n = 1;
  bool dry_run = false;
  std::vector<std::string> rest = {};
};

// Keeps test names short: the case's name says it all.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, SetsValuesAndStops) {
  const ParseCase& c = GetParam();
  TestFlags flags;
  const FlagSet::ParseResult result = flags.set.Parse(c.args);
  // Stops the case here on a failed parse and prints the parser's own message, since the value
  // checks below would only add noise.
  ASSERT_EQ(result.outcome, Outcome::kOk) << result.diagnostics;
  EXPECT_EQ(result.diagnostics, "");
  EXPECT_EQ(*flags.to, c.to);
  EXPECT_EQ(*flags.n, c.n);
  EXPECT_EQ(*flags.dry_run, c.dry_run);
  EXPECT_EQ(flags.set.Args(), c.rest);
}

// Some cases sit on edges of the number parser. "0x1F" gives 1 * 16 + 15 = 31, while a lone "0" is
// too short to count as an octal prefix and is read as decimal. The smallest value needs a
// magnitude of 2^63, one more than the positive limit. In ValueBeginningWithDash, "-to" swallows
// "-n", so `n` keeps its default of 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    testing::Values(
        ParseCase{"NoArguments", {}},
        ParseCase{"SeparateValue", {"-to", "10.0.0.1:1", "-n", "5"}, "10.0.0.1:1", 5},
        ParseCase{"EqualsValue", {"-to=10.0.0.1:1", "-n=5"}, "10.0.0.1:1", 5},
        ParseCase{"EmptyEqualsValue", {"-to="}, ""},
        ParseCase{"ValueMayContainEquals", {"-to=a=b"}, "a=b"},
        ParseCase{"TwoDashes", {"--n", "5", "--to=x"}, "x", 5},
        ParseCase{"NegativeSeparate", {"-n", "-3"}, "localhost:8080", -3},
        ParseCase{"NegativeEquals", {"-n=-3"}, "localhost:8080", -3},
        ParseCase{"PlusSign", {"-n", "+7"}, "localhost:8080", 7},
        ParseCase{"Zero", {"-n", "0"}, "localhost:8080", 0},
        ParseCase{"Int64Max", {"-n", "9223372036854775807"}, "localhost:8080", INT64_MAX},
        ParseCase{"Int64Min", {"-n", "-9223372036854775808"}, "localhost:8080", INT64_MIN},
        ParseCase{"HexPrefix", {"-n", "0x1F"}, "localhost:8080", 31},
        ParseCase{"ValueBeginningWithDash", {"-to", "-n"}, "-n"},
        ParseCase{"LastOccurrenceWins", {"-n", "2", "-n", "3"}, "localhost:8080", 3},
        ParseCase{"WordStops",
                  {"-n", "4", "word", "-to", "x"},
                  "localhost:8080",
                  4,
                  false,
                  {"word", "-to", "x"}},
        ParseCase{"LoneDashStopsAndStays",
                  {"-", "-n", "4"},
                  "localhost:8080",
                  1,
                  false,
                  {"-", "-n", "4"}},
        ParseCase{"DoubleDashStopsAndIsConsumed",
                  {"-n", "4", "--", "-n", "5"},
                  "localhost:8080",
                  4,
                  false,
                  {"-n", "5"}},
        ParseCase{
            "EmptyArgumentStops", {"", "-n", "4"}, "localhost:8080", 1, false, {"", "-n", "4"}},
        ParseCase{"SwitchAlone", {"-dryRun"}, "localhost:8080", 1, true},
        ParseCase{"SwitchNeverTakesNextWord",
                  {"-dryRun", "false", "-n", "9"},
                  "localhost:8080",
                  1,
                  true,
                  {"false", "-n", "9"}},
        ParseCase{"SwitchFollowedByOption", {"-dryRun", "-n", "9"}, "localhost:8080", 9, true},
        ParseCase{"SwitchTwoDashes", {"--dryRun"}, "localhost:8080", 1, true},
        ParseCase{"SwitchOffAfterOn", {"-dryRun", "-dryRun=false"}}),
    [](const testing::TestParamInfo<ParseCase>& param_info) {
      // googletest builds the test name from this, so case names must be unique and hold only
      // letters, digits and underscores.
      return std::string(param_info.param.name);
    });

TEST(FlagsTest, SwitchWords) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    TestFlags flags;
    // Parse receives a view of this temporary vector, which lives until the end of the full
    // expression; the parser keeps copies, not views.
    ASSERT_EQ(flags.set.Parse(std::vector<std::string>{std::string("-dryRun=") + word}).outcome,
              Outcome::kOk);
    EXPECT_TRUE(*flags.dry_run) << word;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    FlagSet set("p");
    // Starts as true, so that a false result can only come from the parsed word.
    bool* on = set.Bool("x", true, "");
    ASSERT_EQ(set.Parse(std::vector<std::string>{std::string("-x=") + word}).outcome, Outcome::kOk);
    EXPECT_FALSE(*on) << word;
  }
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
};

// The long number ending in "x" is a parse error because digits are checked before any value is
// built up. For 9223372036854775808 the last step has 922337203685477580 collected, above (2^63 -
// 1 - 8) / 10 = 922337203685477579, so it is out of range. "---n" fails because only two dashes
// are stripped, and "--nope" is reported with one.
TEST(FlagsTest, ErrorsCarryMessageThenUsage) {
  const ErrorCase cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-n", "1", "--nope=3"}, "flag provided but not defined: -nope"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-to"}, "flag needs an argument: -to"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "1.5"}, "invalid value \"1.5\" for flag -n: parse error"},
      {{"-n", " 5"}, "invalid value \" 5\" for flag -n: parse error"},
      {{"-n", "-"}, "invalid value \"-\" for flag -n: parse error"},
      {{"-n", "0x"}, "invalid value \"0x\" for flag -n: parse error"},
      {{"-n", "99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -n: parse error"},
      {{"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -n: value out of range"},
      {{"-n", "100000000000000000000000"},
       "invalid value \"100000000000000000000000\" for flag -n: value out of range"},
      {{"---n", "5"}, "bad flag syntax: ---n"},
      {{"-=5"}, "bad flag syntax: -=5"},
      {{"--=5"}, "bad flag syntax: --=5"},
      {{"-dryRun=yes"}, "invalid boolean value \"yes\" for -dryRun: parse error"},
      {{"-dryRun="}, "invalid boolean value \"\" for -dryRun: parse error"},
  };
  for (const auto& c : cases) {
    TestFlags flags;
    const FlagSet::ParseResult result = flags.set.Parse(c.args);
    EXPECT_EQ(result.outcome, Outcome::kError) << c.message;
    EXPECT_EQ(result.diagnostics, c.message + "\n" + kUsage);
  }
}

// "-h=1" asks for help too, since the name is cut at "=" before the lookup. The listing still says
// default 1 after "-n 3": its default texts are fixed at registration.
TEST(FlagsTest, HelpGivesUsageOnly) {
  for (const char* arg : {"-h", "-help", "--help", "-h=1"}) {
    TestFlags flags;
    const FlagSet::ParseResult result =
        flags.set.Parse(std::vector<std::string>{"-n", "3", arg, "-n", "4"});
    EXPECT_EQ(result.outcome, Outcome::kHelp) << arg;
    EXPECT_EQ(result.diagnostics, kUsage) << arg;
  }
}

// Registered names are looked up before the help names, so taking "h" leaves "-help" working.
TEST(FlagsTest, RegisteredHelpNameIsAnOrdinaryOption) {
  FlagSet set("p");
  bool* h = set.Bool("h", false, "host mode");
  const FlagSet::ParseResult result = set.Parse(std::vector<std::string>{"-h"});
  EXPECT_EQ(result.outcome, Outcome::kOk);
  EXPECT_TRUE(*h);
  EXPECT_EQ(set.Parse(std::vector<std::string>{"-help"}).outcome, Outcome::kHelp);
}

// The result points into the strings of `args`, which must outlive it and stay unmodified. The
// closing null mirrors the argv of main and is not counted in argc.
std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

TEST(FlagsDeathTest, ParseOrExitStatusAndStandardError) {
  // This style runs the test binary again for each death check instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    std::vector<std::string> args = {"./prog", "-help"};
    auto argv = Argv(args);
    TestFlags flags;
    // The anchored pattern makes the listing the first thing on standard error, with no message
    // line before it.
    EXPECT_EXIT(ParseOrExit(flags.set, 2, argv.data()), testing::ExitedWithCode(0),
                "^Usage of \\./prog:\n  -dryRun\n");
  }
  {
    std::vector<std::string> args = {"./prog", "-bogus"};
    auto argv = Argv(args);
    TestFlags flags;
    EXPECT_EXIT(ParseOrExit(flags.set, 2, argv.data()), testing::ExitedWithCode(2),
                "^flag provided but not defined: -bogus\nUsage of \\./prog:\n");
  }
  {
    std::vector<std::string> args = {"./prog", "-n", "7", "rest"};
    auto argv = Argv(args);
    TestFlags flags;
    // A successful parse returns, so this call runs in the test process itself; an exit here would
    // end the whole test program.
    ParseOrExit(flags.set, 4, argv.data());
    EXPECT_EQ(*flags.n, 7);
    EXPECT_EQ(flags.set.Args(), std::vector<std::string>{"rest"});
  }
}

}  // namespace
}  // namespace base
