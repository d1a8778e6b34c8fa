#include "base/flags.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace base {
namespace {

using Outcome = FlagSet::Outcome;

constexpr char kProbeUsage[] =
    "Usage of ./speedup_probe:\n"
    "  -ioCopy\n"
    "    \tioCopy content\n"
    "  -l2pop string\n"
    "    \tl2pop server (default \"127.0.0.1:80\")\n"
    "  -off string\n"
    "    \tspeed up off (default \"127.0.0.1:10300\")\n"
    "  -on string\n"
    "    \tspeed up on (default \"127.0.0.1:10300\")\n"
    "  -t int\n"
    "    \trepeat count (default 1)\n";

// The probe's option set, registered in the probe's order.
struct ProbeFlags {
  FlagSet set{"./speedup_probe"};
  std::string* on = set.String("on", "127.0.0.1:10300", "speed up on");
  std::string* off = set.String("off", "127.0.0.1:10300", "speed up off");
  std::string* l2pop = set.String("l2pop", "127.0.0.1:80", "l2pop server");
  int64_t* t = set.Int64("t", 1, "repeat count");
  bool* io_copy = set.Bool("ioCopy", false, "ioCopy content");
};

TEST(FlagsTest, UsageListsOptionsInByteOrderWithDefaults) {
  ProbeFlags flags;
  EXPECT_EQ(flags.set.Usage(), kProbeUsage);
}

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

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  std::string on = "127.0.0.1:10300";
  int64_t t = 1;
  bool io_copy = false;
  std::vector<std::string> rest = {};
};

// Keeps test names short: the case's name says it all.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, SetsValuesAndStops) {
  const ParseCase& c = GetParam();
  ProbeFlags flags;
  const FlagSet::Result result = flags.set.Parse(c.args);
  ASSERT_EQ(result.outcome, Outcome::kOk) << result.diagnostics;
  EXPECT_EQ(result.diagnostics, "");
  EXPECT_EQ(*flags.on, c.on);
  EXPECT_EQ(*flags.t, c.t);
  EXPECT_EQ(*flags.io_copy, c.io_copy);
  EXPECT_EQ(flags.set.Args(), c.rest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    testing::Values(
        ParseCase{"NoArguments", {}},
        ParseCase{"SeparateValue", {"-on", "10.0.0.1:1", "-t", "5"}, "10.0.0.1:1", 5},
        ParseCase{"EqualsValue", {"-on=10.0.0.1:1", "-t=5"}, "10.0.0.1:1", 5},
        ParseCase{"EmptyEqualsValue", {"-on="}, ""},
        ParseCase{"ValueMayContainEquals", {"-on=a=b"}, "a=b"},
        ParseCase{"TwoDashes", {"--t", "5", "--on=x"}, "x", 5},
        ParseCase{"NegativeSeparate", {"-t", "-3"}, "127.0.0.1:10300", -3},
        ParseCase{"NegativeEquals", {"-t=-3"}, "127.0.0.1:10300", -3},
        ParseCase{"PlusSign", {"-t", "+7"}, "127.0.0.1:10300", 7},
        ParseCase{"Zero", {"-t", "0"}, "127.0.0.1:10300", 0},
        ParseCase{"Int64Max", {"-t", "9223372036854775807"}, "127.0.0.1:10300", INT64_MAX},
        ParseCase{"Int64Min", {"-t", "-9223372036854775808"}, "127.0.0.1:10300", INT64_MIN},
        ParseCase{"HexPrefix", {"-t", "0x1F"}, "127.0.0.1:10300", 31},
        ParseCase{"ValueBeginningWithDash", {"-on", "-t"}, "-t"},
        ParseCase{"LastOccurrenceWins", {"-t", "2", "-t", "3"}, "127.0.0.1:10300", 3},
        ParseCase{"WordStops",
                  {"-t", "4", "word", "-on", "x"},
                  "127.0.0.1:10300",
                  4,
                  false,
                  {"word", "-on", "x"}},
        ParseCase{"LoneDashStopsAndStays",
                  {"-", "-t", "4"},
                  "127.0.0.1:10300",
                  1,
                  false,
                  {"-", "-t", "4"}},
        ParseCase{"DoubleDashStopsAndIsConsumed",
                  {"-t", "4", "--", "-t", "5"},
                  "127.0.0.1:10300",
                  4,
                  false,
                  {"-t", "5"}},
        ParseCase{
            "EmptyArgumentStops", {"", "-t", "4"}, "127.0.0.1:10300", 1, false, {"", "-t", "4"}},
        ParseCase{"SwitchAlone", {"-ioCopy"}, "127.0.0.1:10300", 1, true},
        ParseCase{"SwitchNeverTakesNextWord",
                  {"-ioCopy", "false", "-t", "9"},
                  "127.0.0.1:10300",
                  1,
                  true,
                  {"false", "-t", "9"}},
        ParseCase{"SwitchFollowedByOption", {"-ioCopy", "-t", "9"}, "127.0.0.1:10300", 9, true},
        ParseCase{"SwitchTwoDashes", {"--ioCopy"}, "127.0.0.1:10300", 1, true},
        ParseCase{"SwitchOffAfterOn", {"-ioCopy", "-ioCopy=false"}}),
    [](const testing::TestParamInfo<ParseCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(FlagsTest, SwitchWords) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    ProbeFlags flags;
    ASSERT_EQ(flags.set.Parse(std::vector<std::string>{std::string("-ioCopy=") + word}).outcome,
              Outcome::kOk);
    EXPECT_TRUE(*flags.io_copy) << word;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    FlagSet set("p");
    bool* on = set.Bool("x", true, "");
    ASSERT_EQ(set.Parse(std::vector<std::string>{std::string("-x=") + word}).outcome, Outcome::kOk);
    EXPECT_FALSE(*on) << word;
  }
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(FlagsTest, ErrorsCarryMessageThenUsage) {
  const ErrorCase cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-t", "1", "--nope=3"}, "flag provided but not defined: -nope"},
      {{"-t"}, "flag needs an argument: -t"},
      {{"-on"}, "flag needs an argument: -on"},
      {{"-t", "abc"}, "invalid value \"abc\" for flag -t: parse error"},
      {{"-t="}, "invalid value \"\" for flag -t: parse error"},
      {{"-t", "1.5"}, "invalid value \"1.5\" for flag -t: parse error"},
      {{"-t", " 5"}, "invalid value \" 5\" for flag -t: parse error"},
      {{"-t", "-"}, "invalid value \"-\" for flag -t: parse error"},
      {{"-t", "0x"}, "invalid value \"0x\" for flag -t: parse error"},
      {{"-t", "99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -t: parse error"},
      {{"-t", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -t: value out of range"},
      {{"-t=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -t: value out of range"},
      {{"-t", "100000000000000000000000"},
       "invalid value \"100000000000000000000000\" for flag -t: value out of range"},
      {{"---t", "5"}, "bad flag syntax: ---t"},
      {{"-=5"}, "bad flag syntax: -=5"},
      {{"--=5"}, "bad flag syntax: --=5"},
      {{"-ioCopy=yes"}, "invalid boolean value \"yes\" for -ioCopy: parse error"},
      {{"-ioCopy="}, "invalid boolean value \"\" for -ioCopy: parse error"},
  };
  for (const auto& c : cases) {
    ProbeFlags flags;
    const FlagSet::Result result = flags.set.Parse(c.args);
    EXPECT_EQ(result.outcome, Outcome::kError) << c.message;
    EXPECT_EQ(result.diagnostics, c.message + "\n" + kProbeUsage);
  }
}

TEST(FlagsTest, HelpGivesUsageOnly) {
  for (const char* arg : {"-h", "-help", "--help", "-h=1"}) {
    ProbeFlags flags;
    const FlagSet::Result result =
        flags.set.Parse(std::vector<std::string>{"-t", "3", arg, "-t", "4"});
    EXPECT_EQ(result.outcome, Outcome::kHelp) << arg;
    EXPECT_EQ(result.diagnostics, kProbeUsage) << arg;
  }
}

TEST(FlagsTest, RegisteredHelpNameIsAnOrdinaryOption) {
  FlagSet set("p");
  bool* h = set.Bool("h", false, "host mode");
  const FlagSet::Result result = set.Parse(std::vector<std::string>{"-h"});
  EXPECT_EQ(result.outcome, Outcome::kOk);
  EXPECT_TRUE(*h);
  EXPECT_EQ(set.Parse(std::vector<std::string>{"-help"}).outcome, Outcome::kHelp);
}

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

TEST(FlagsDeathTest, ParseOrExitStatusAndStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    std::vector<std::string> args = {"./speedup_probe", "-help"};
    auto argv = Argv(args);
    ProbeFlags flags;
    EXPECT_EXIT(ParseOrExit(flags.set, 2, argv.data()), testing::ExitedWithCode(0),
                "^Usage of \\./speedup_probe:\n  -ioCopy\n");
  }
  {
    std::vector<std::string> args = {"./speedup_probe", "-bogus"};
    auto argv = Argv(args);
    ProbeFlags flags;
    EXPECT_EXIT(ParseOrExit(flags.set, 2, argv.data()), testing::ExitedWithCode(2),
                "^flag provided but not defined: -bogus\nUsage of \\./speedup_probe:\n");
  }
  {
    std::vector<std::string> args = {"./speedup_probe", "-t", "7", "rest"};
    auto argv = Argv(args);
    ProbeFlags flags;
    ParseOrExit(flags.set, 4, argv.data());
    EXPECT_EQ(*flags.t, 7);
    EXPECT_EQ(flags.set.Args(), std::vector<std::string>{"rest"});
  }
}

}  // namespace
}  // namespace base
