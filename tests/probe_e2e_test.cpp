// End-to-end runs of the built speedup_probe against scripted entry nodes on
// loopback: what it prints, what it logs, what reaches the node, and how it
// ends.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "L1_proxy/pkg/proxy/testing/ga_node.h"
#include "base/flags.h"
#include "base/tcp.h"
#include "base/testing/loopback.h"
#include "tests/support/log_lines.h"
#include "tests/support/probe_run.h"
#include "tool/speedup_probe/probe.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Tests hand this key to both the scripted node and the probe, so a request the probe encodes with
// it can be read back on the node's side.
const std::string kKey = "0123456789abcdefghijkl";  // 22 characters, as deployed

using base::testutil::ClosedAddress;
using e2e::Messages;
using e2e::ProbeOutput;

// Runs the probe with the shared key unless the test passes another. Tests that also need process
// options or a time limit of their own call e2e::RunProbe directly.
ProbeOutput RunProbe(const std::vector<std::string>& args, const std::string& key = kKey) {
  return e2e::RunProbe(SPEEDUP_PROBE_BIN, args, key);
}

// Builds the path text that ends up inside the failure warning, with the three hops in dialling
// order. PathRecord(on, "B:1", "C:2") contains "{SpeedUpOff tlv B:1 } {App tlv C:2 }". The space
// before each closing brace counts, because the warning is compared for equality.
std::string PathRecord(const std::string& on, const std::string& off, const std::string& app) {
  return "{connId 0 [{SpeedUpOn tlv " + on + " } {SpeedUpOff tlv " + off + " } {App tlv " + app +
         " }] fwdif}";
}

TEST(ProbeRun, SuccessfulProbesReportAndLogEveryDial) {
  proxy::testutil::GaNode node(kKey, proxy::testutil::GaResponse(0, 0, ""));
  const std::string on = node.Address(), off = "10.1.2.3:10300", app = "example.test:80";

  // The probe dials once more than -t says, so 2 gives the three dials counted below.
  ProbeOutput run = RunProbe({"-on", on, "-off", off, "-l2pop", app, "-t", "2"});

  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  // regex_match has to cover the whole output, so an extra or missing line fails too. Only the
  // measured times are left open.
  const std::regex report(
      "ioCopy false\n"
      "\nTCP dial statistics for example\\.test:80:\n"
      "    3 probes sent\\.\n"
      "    3 successful, 0 failed\\.\n"
      "    Approximate dial times in milli-seconds:\n"
      "        Minimum = \\d+\\.\\d{3}ms, Maximum = \\d+\\.\\d{3}ms, Average = \\d+\\.\\d{3}ms, "
      "StdDev = \\d+\\.\\d{3}ms\n");
  EXPECT_TRUE(std::regex_match(run.result.out, report)) << run.result.out;

  const auto info = e2e::AtLevel(run.log, "info");
  // Two info lines for each of three dials.
  ASSERT_EQ(info.size(), 6u) << run.result.err;
  const std::regex success("\\[vorrel\\]\\[DialTcpWithOnePath\\] GetConn success by path\\[0\\]:@" +
                           on + "@10\\.1\\.2\\.3:10300@example\\.test:80@0, dialtime:\\d+");
  const std::regex cost("tcp " + on +
                        "=>10\\.1\\.2\\.3:10300=>example\\.test:80, cost:\\d+, dialResp: "
                        "\\{NexthopEnv: ErrCode:0 ErrSubCode:0\\}");
  // Each dial logs its success line and then its cost line, so even indexes hold the first kind
  // and odd ones the second.
  for (size_t i = 0; i < info.size(); i += 2) {
    EXPECT_TRUE(std::regex_match(info[i].msg(), success)) << info[i].msg();
    EXPECT_TRUE(std::regex_match(info[i + 1].msg(), cost)) << info[i + 1].msg();
  }
  // With as many lines in total as info lines, no warning or error was logged.
  EXPECT_EQ(run.log.size(), info.size()) << run.result.err;

  // What reached the node: the request layout for this path, one fresh
  // session id per probe.
  const auto requests = node.Requests();
  ASSERT_EQ(requests.size(), 3u);
  std::set<std::string> sessions;
  // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& req : requests) {
    // The checks below read the decoded fields, so a request that could not be read ends the test
    // here.
    ASSERT_FALSE(req.err) << req.err.Message();
    EXPECT_EQ(req.type, 25);
    EXPECT_EQ(req.element_count, 3u);
    EXPECT_EQ(req.nexthops, "0;" + off + ";" + app);
    EXPECT_EQ(req.dst, app);
    EXPECT_TRUE(std::regex_match(req.session, uuid)) << req.session;
    // The length is 18 plus the three strings. Here that is 18 + 36 for the session + 32 for the
    // hops + 15 for the destination, or 101.
    EXPECT_EQ(req.body_length, 18 + req.session.size() + req.nexthops.size() + req.dst.size());
    sessions.insert(req.session);
  }
  // The set drops duplicates, so a size of three proves that no session id was used twice.
  EXPECT_EQ(sessions.size(), 3u);
  // The key must appear neither in the log nor in the report.
  EXPECT_THAT(run.result.err + run.result.out, Not(HasSubstr(kKey)));
}

// Replies that fail the dial, each with the lines it must leave.
struct FailureCase {
  const char* name;
  std::vector<uint8_t> reply;
  // Ends both the error line and, where one is expected, the warning. It is the reply's message,
  // then "-code:" and the two numbers: "M" with 1 and 7 gives "M-code:1-7", and no message leaves
  // "-code:1-3". The 1-5 reply gives "blacklist" instead, and its own message does not show.
  const char* error_text;
  // False only for the blacklist reply, which leaves the dial error but no warning about the path.
  bool warning_expected;
};

TEST(ProbeRun, FailedRepliesCountAsFailedProbes) {
  const FailureCase cases[] = {
      {"blacklist", proxy::testutil::GaResponse(1, 5, "refused"), "blacklist", false},
      {"failure", proxy::testutil::GaResponse(1, 7, "M"), "M-code:1-7", true},
      {"no message", proxy::testutil::GaResponse(1, 3, std::nullopt), "-code:1-3", true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    proxy::testutil::GaNode node(kKey, c.reply);
    const std::string on = node.Address();
    // Without -t the probe dials twice, which is why each expected message appears two times.
    ProbeOutput run = RunProbe({"-on", on, "-off", "B:1", "-l2pop", "C:2"});

    ASSERT_EQ(run.result.exit_status, 0);
    EXPECT_EQ(run.result.out,
              "ioCopy false\n\nTCP dial statistics for C:2:\n    2 probes sent.\n"
              "    0 successful, 2 failed.\n");
    const auto errors = e2e::AtLevel(run.log, "error");
    EXPECT_EQ(Messages(errors), std::vector<std::string>(
                                    2, std::string("DialTcpWithOnePath failed: ") + c.error_text));
    const auto warnings = e2e::AtLevel(run.log, "warning");
    if (c.warning_expected) {
      const std::string expected =
          "[vorrel][DialTcpWithOnePath] GetConn failed by path[0]:" + PathRecord(on, "B:1", "C:2") +
          ", err:" + c.error_text;
      EXPECT_EQ(Messages(warnings), std::vector<std::string>(2, expected));
    } else {
      EXPECT_TRUE(warnings.empty()) << run.result.err;
    }
    // Errors and warnings together make up the whole log, so a failed dial must leave no info
    // line.
    EXPECT_EQ(run.log.size(), errors.size() + warnings.size()) << run.result.err;
  }
}

TEST(ProbeRun, RefusedEntryNodeIsADialError) {
  const std::string on = ClosedAddress();
  // With -t 0 there is a single dial. -off and -l2pop keep their defaults, as the refusal comes
  // from the entry node's address.
  ProbeOutput run = RunProbe({"-on", on, "-t", "0"});
  ASSERT_EQ(run.result.exit_status, 0);
  EXPECT_THAT(run.result.out, HasSubstr("    1 probes sent.\n    0 successful, 1 failed.\n"));
  EXPECT_EQ(Messages(e2e::AtLevel(run.log, "error")),
            std::vector<std::string>{"DialTcpWithOnePath failed: dial tcp " + on +
                                     ": connect: connection refused"});
  EXPECT_EQ(e2e::AtLevel(run.log, "warning").size(), 1u);
}

TEST(ProbeRun, SilentEntryNodeEndsAtTheHandshakeLimit) {
  auto silent = base::testutil::LoopbackServer::Start([](base::TcpConn& conn) {
    uint8_t buf[256];
    // Take the request, never answer; end when the probe hangs up.
    while (!conn.Read(buf).err) {
    }
  });
  ProbeOutput run = RunProbe({"-on", silent->Address(), "-t", "0"});
  ASSERT_EQ(run.result.exit_status, 0);
  // The lower bound catches a probe that gives up early, the upper one a probe that waits far past
  // its limit or dials again.
  EXPECT_GE(run.result.elapsed, std::chrono::milliseconds(2900));
  EXPECT_LT(run.result.elapsed, std::chrono::milliseconds(6000));
  const auto errors = e2e::AtLevel(run.log, "error");
  ASSERT_EQ(errors.size(), 1u) << run.result.err;
  // The text says "read", not "connect": the connection was made and the wait for the reply ran
  // out. The pattern leaves the addresses open because the ports change from run to run.
  EXPECT_THAT(errors[0].msg(),
              ::testing::MatchesRegex("DialTcpWithOnePath failed: read tcp .*: i/o timeout"));
  EXPECT_THAT(run.result.out, HasSubstr("0 successful, 1 failed."));
}

TEST(ProbeRun, MissingKeyFailsEveryHandshakeWithoutSendingAnything) {
  proxy::testutil::GaNode node(kKey, proxy::testutil::GaResponse(0, 0, ""));
  ProbeOutput run = RunProbe({"-on", node.Address(), "-t", "1"}, /*key=*/"");

  ASSERT_EQ(run.result.exit_status, 0);
  EXPECT_THAT(run.result.out, HasSubstr("0 successful, 2 failed."));
  const auto errors = e2e::AtLevel(run.log, "error");
  // Each of the two probes logs two errors, first the cipher failure under its session id and then
  // the dial error. Only the first pair is compared in full.
  ASSERT_EQ(errors.size(), 4u) << run.result.err;
  const std::regex cipher_failed(
      "\\[[0-9a-f-]{36}\\] tlvencode cipher failed: rc4: invalid key size 0");
  EXPECT_TRUE(std::regex_match(errors[0].msg(), cipher_failed)) << errors[0].msg();
  EXPECT_EQ(errors[1].msg(), "DialTcpWithOnePath failed: rc4: invalid key size 0");
  EXPECT_EQ(e2e::AtLevel(run.log, "warning").size(), 2u);
  // A connection that closed without a readable request may still be recorded, with its error set.
  // So the entries are checked one by one instead of expecting none.
  for (const auto& req : node.Requests()) EXPECT_TRUE(req.err) << "the node received a request";
}

// A log reader that has gone costs the log lines and nothing else: the
// probes run, the report arrives, the status is 0. A reader of the report
// that has gone ends the process by SIGPIPE, the Unix way.
TEST(ProbeRun, ReadersThatHaveGone) {
  proxy::testutil::GaNode node(kKey, proxy::testutil::GaResponse(0, 0, ""));
  // A bare -ioCopy sets the option to true, which the echo line "ioCopy true" confirms.
  const std::vector<std::string> args = {"-on", node.Address(), "-l2pop", "app.test:80", "-t",
                                         "2",   "-ioCopy"};

  e2e::ProcessOptions log_gone;
  log_gone.stderr_reader_gone = true;
  const ProbeOutput without_log =
      e2e::RunProbe(SPEEDUP_PROBE_BIN, args, kKey, std::chrono::seconds(30), log_gone);
  EXPECT_EQ(without_log.result.exit_status, 0);
  // A write to a pipe without a reader raises SIGPIPE, so this shows that losing the log did not
  // kill the probe.
  EXPECT_EQ(without_log.result.term_signal, 0);
  EXPECT_THAT(without_log.result.out,
              HasSubstr("ioCopy true\n\nTCP dial statistics for app.test:80:\n"
                        "    3 probes sent.\n    3 successful, 0 failed.\n"));
  // The same node serves the second run, so this count is also the baseline there: it must still
  // be 3 afterwards.
  EXPECT_EQ(node.Requests().size(), 3u);

  e2e::ProcessOptions report_gone;
  report_gone.stdout_reader_gone = true;
  const ProbeOutput without_report =
      e2e::RunProbe(SPEEDUP_PROBE_BIN, args, kKey, std::chrono::seconds(30), report_gone);
  EXPECT_EQ(without_report.result.term_signal, SIGPIPE);
  // The echo line is the first write, before any probe.
  EXPECT_EQ(node.Requests().size(), 3u);
  // The signal ends the process before it can log anything about the lost report.
  EXPECT_EQ(without_report.result.err, "");
}

// A report that standard output refuses for any other reason is no report:
// the run says so in the log and ends with status 1, so that a script does
// not take the lost report for one that was printed.
TEST(ProbeRun, AReportStandardOutputRefusesEndsWithStatusOne) {
  proxy::testutil::GaNode node(kKey, proxy::testutil::GaResponse(0, 0, ""));
  const std::vector<std::string> args = {"-on", node.Address(), "-l2pop", "app.test:80", "-t", "1"};
  struct Case {
    const char* name;
    // Prepares descriptor 1 or the signal setting in the child, and returns whether that worked.
    std::function<bool()> in_child;
    // Set only for the case that ignores SIGPIPE. There the write to the readerless pipe returns
    // an error instead of ending the process, so the probe can report "broken pipe".
    bool reader_gone;
    std::string reason;
  } cases[] = {
      {"a full disk",
       [] {
         // Opening /dev/full succeeds, but writing to it fails for lack of space, so the error
         // shows up only once the probe writes.
         const int fd = open("/dev/full", O_WRONLY);
         return fd >= 0 && dup2(fd, 1) == 1;
       },
       false, "no space left on device"},
      {"a descriptor open for reading only",
       [] {
         // The descriptor is valid but not writable, which gives the same "bad file descriptor" as
         // a closed one.
         const int fd = open("/dev/null", O_RDONLY);
         return fd >= 0 && dup2(fd, 1) == 1;
       },
       false, "bad file descriptor"},
      {"a closed descriptor", [] { return close(1) == 0; }, false, "bad file descriptor"},
      {"a reader gone while SIGPIPE is ignored", [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; },
       true, "broken pipe"},
  };
  // Running total over all cases, since they share one node: with -t 1 each adds two requests,
  // giving 2, 4, 6 and 8.
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::ProcessOptions options;
    options.in_child = c.in_child;
    options.stdout_reader_gone = c.reader_gone;
    const ProbeOutput run =
        e2e::RunProbe(SPEEDUP_PROBE_BIN, args, kKey, std::chrono::seconds(30), options);
    EXPECT_EQ(run.result.exit_status, 1) << run.result.err;
    EXPECT_THAT(run.result.err, HasSubstr("the report did not reach standard output: " + c.reason));
    // The probes ran all the same.
    requests += 2;
    EXPECT_EQ(node.Requests().size(), requests);
  }
}

TEST(ProbeRun, ReportShapeFollowsTheRepeatCount) {
  // Refused dials make the reports predictable: without a success there are no dial time lines, so
  // whole outputs can be compared. The probe count is -t plus one: -1 gives 0, 0 gives 1, and
  // leaving it out gives 2.
  const std::string on = ClosedAddress();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-t", "-1"},
       "ioCopy false\n\nTCP dial statistics for 127.0.0.1:80:\n    0 probes sent.\n"
       "    0 successful, 0 failed.\n"},
      {{"-t=0", "-on", on},
       "ioCopy false\n\nTCP dial statistics for 127.0.0.1:80:\n    1 probes sent.\n"
       "    0 successful, 1 failed.\n"},
      {{"-on", on},
       "ioCopy false\n\nTCP dial statistics for 127.0.0.1:80:\n    2 probes sent.\n"
       "    0 successful, 2 failed.\n"},
      // A lone word stops option parsing: the later -l2pop is ignored.
      {{"--t", "0", "-on", on, "stop", "-l2pop", "x:1"},
       "ioCopy false\n\nTCP dial statistics for 127.0.0.1:80:\n    1 probes sent.\n"
       "    0 successful, 1 failed.\n"},
  };
  for (const Case& c : cases) {
    ProbeOutput run = RunProbe(c.args);
    EXPECT_EQ(run.result.exit_status, 0);
    EXPECT_EQ(run.result.out, c.out);
  }
}

TEST(ProbeRun, OptionErrorsAndHelp) {
  // The listing's text is tested beside the option set; here, that the
  // program prints the listing of that set under its own name.
  base::FlagSet flags(SPEEDUP_PROBE_BIN);
  speedup_probe::RegisterOptions(flags);
  // Expected text is taken from the registered options, so a new or reworded option needs no
  // change here.
  const std::string usage = flags.Usage();
  struct Case {
    std::vector<std::string> args;
    // Asking for help ends with 0, an option error with 2.
    int status;
    // All of standard error, compared for equality: the message, if there is one, and then the
    // listing. 9223372036854775808 is one more than a signed 64-bit integer holds, so it is
    // reported as out of range, while "abc" is a parse error.
    std::string err;
  } cases[] = {
      {{"-h"}, 0, usage},
      {{"-help"}, 0, usage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"-t"}, 2, "flag needs an argument: -t\n" + usage},
      {{"-t", "abc"}, 2, "invalid value \"abc\" for flag -t: parse error\n" + usage},
      {{"-t", "9223372036854775808"},
       2,
       "invalid value \"9223372036854775808\" for flag -t: value out of range\n" + usage},
      {{"---t", "1"}, 2, "bad flag syntax: ---t\n" + usage},
      {{"-ioCopy=yes"}, 2, "invalid boolean value \"yes\" for -ioCopy: parse error\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ProbeOutput run = RunProbe(c.args);
    EXPECT_EQ(run.result.exit_status, c.status);
    EXPECT_EQ(run.result.err, c.err);
    // Help goes to standard error as well. Not even the ioCopy echo line appears, so the run ends
    // before its first report output.
    EXPECT_EQ(run.result.out, "");
  }
}

}  // namespace
