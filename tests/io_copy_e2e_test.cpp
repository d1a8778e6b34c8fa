// End-to-end runs of speedup_probe -ioCopy: the HTTP exchange through the
// tunnel, against a scripted entry node that plays the target after the
// handshake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "L1_proxy/pkg/proxy/testing/ga_node.h"
#include "base/tcp.h"
#include "base/testing/loopback.h"
#include "tests/support/log_lines.h"
#include "tests/support/probe_run.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string kKey = "0123456789abcdefghijkl";
const std::string kRequest = "GET / HTTP/1.0\r\n\r\n";

using e2e::ProbeOutput;

ProbeOutput RunProbe(const std::vector<std::string>& args) {
  return e2e::RunProbe(SPEEDUP_PROBE_BIN, args, kKey);
}

// A target behind the node: takes the request, then does `answer`.
class Target {
 public:
  explicit Target(std::function<void(base::TcpConn&)> answer)
      : node_(kKey, proxy::testutil::GaResponse(0, 0, ""), [this, answer](base::TcpConn& conn) {
          std::string request(kRequest.size(), '\0');
          // What arrived, short or not, is what the test compares.
          (void)base::ReadFull(
              conn, std::span(reinterpret_cast<uint8_t*>(request.data()), request.size()));
          {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(request);
          }
          answer(conn);
        }) {}
  std::string Address() const { return node_.Address(); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> requests_;
  proxy::testutil::GaNode node_;
};

void Send(base::TcpConn& conn, const std::string& bytes) {
  EXPECT_FALSE(base::WriteString(conn, bytes).err);
}

TEST(IoCopy, ExchangeLogsTimingLengthRateAndTheWholeAnswer) {
  // Binary and non-UTF-8 bytes must reach the log intact, quoted.
  const std::string answer =
      std::string("HTTP/1.0 200 OK\r\n\r\nhello \"w\"\n") + std::string("\x00\xff\xc3\xa9", 4);
  Target target([&](base::TcpConn& conn) { Send(conn, answer); });

  ProbeOutput run = RunProbe({"-on", target.Address(), "-l2pop", "T:80", "-ioCopy", "-t", "1"});

  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_THAT(run.result.out, MatchesRegex("ioCopy true\n\nTCP dial statistics for T:80:\n"
                                           "    2 probes sent\\.\n    2 successful, 0 failed\\.\n"
                                           "(.|\n)*"));
  EXPECT_EQ(target.Requests(), std::vector<std::string>(2, kRequest));

  const auto info = e2e::AtLevel(run.log, "info");
  ASSERT_EQ(info.size(), 8u) << run.result.err;
  for (size_t i = 0; i < info.size(); i += 4) {
    EXPECT_THAT(info[i + 1].msg(), HasSubstr("dialResp: {NexthopEnv: ErrCode:0 ErrSubCode:0}"));
    std::smatch m;
    const std::string timing = info[i + 2].msg();
    ASSERT_TRUE(std::regex_match(timing, m,
                                 std::regex("response time:(-?\\d+), len:(\\d+), transRate:(.*)")))
        << timing;
    EXPECT_EQ(m[2].str(), std::to_string(answer.size()));
    const long ms = std::stol(m[1].str());
    if (ms > 0) {
      EXPECT_DOUBLE_EQ(std::stod(m[3].str()),
                       static_cast<double>(answer.size()) / static_cast<double>(ms));
    } else {
      EXPECT_EQ(m[3].str(), "-1");
    }
    EXPECT_EQ(info[i + 3].msg(), "response:" + answer);
  }
  EXPECT_TRUE(e2e::AtLevel(run.log, "error").empty()) << run.result.err;
}

TEST(IoCopy, FailedExchangesAreLoggedAndTheProbeStillCounts) {
  const struct {
    const char* name;
    std::function<void(base::TcpConn&)> answer;
    std::vector<std::string> info_tail;  // regexes for the lines after the dial lines
    const char* error;                   // regex, or nullptr for none
  } cases[] = {
      {"closes at once",
       [](base::TcpConn&) {},
       {"response time:-?[0-9]+, len:0, transRate:(0|-1)", "response:"},
       nullptr},
      {"resets mid-answer",
       [](base::TcpConn& conn) {
         Send(conn, "HTTP/1.0 200 OK\r\n");
         EXPECT_FALSE(conn.CloseReset());
       },
       {},
       "read err:read tcp .*: connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target target(c.answer);
    ProbeOutput run = RunProbe({"-on", target.Address(), "-ioCopy", "-t", "0"});
    ASSERT_EQ(run.result.exit_status, 0);
    EXPECT_THAT(run.result.out, HasSubstr("    1 successful, 0 failed.\n"));
    const auto info = e2e::AtLevel(run.log, "info");
    ASSERT_EQ(info.size(), 2 + c.info_tail.size()) << run.result.err;
    for (size_t i = 0; i < c.info_tail.size(); ++i) {
      EXPECT_THAT(info[2 + i].msg(), MatchesRegex(c.info_tail[i]));
    }
    const auto errors = e2e::AtLevel(run.log, "error");
    if (c.error == nullptr) {
      EXPECT_TRUE(errors.empty()) << run.result.err;
    } else {
      ASSERT_EQ(errors.size(), 1u) << run.result.err;
      EXPECT_THAT(errors[0].msg(), MatchesRegex(c.error));
    }
  }
}

TEST(IoCopy, TargetThatNeverClosesEndsAtTheTenSecondDeadline) {
  std::atomic<bool> release{false};
  Target target([&](base::TcpConn& conn) {
    Send(conn, "HTTP/1.0 200 OK\r\n\r\npartial");
    uint8_t b[64];
    // Hold the connection open until the probe gives up and closes it.
    while (!conn.Read(b).err && !release) {
    }
  });
  ProbeOutput run = RunProbe({"-on", target.Address(), "-ioCopy", "-t", "0"});
  release = true;
  ASSERT_EQ(run.result.exit_status, 0);
  EXPECT_GE(run.result.elapsed, std::chrono::milliseconds(9900));
  EXPECT_THAT(run.result.out, HasSubstr("    1 successful, 0 failed.\n"));
  const auto errors = e2e::AtLevel(run.log, "error");
  ASSERT_EQ(errors.size(), 1u) << run.result.err;
  EXPECT_THAT(errors[0].msg(), MatchesRegex("read err:read tcp .*: i/o timeout"));
  EXPECT_EQ(e2e::AtLevel(run.log, "info").size(), 2u) << "no timing or response line";
}

TEST(IoCopy, SwitchWordsAndNoRequestWhenEveryDialFails) {
  const std::string closed = base::testutil::ClosedAddress();
  const struct {
    std::vector<std::string> args;
    const char* echo;
  } cases[] = {
      {{}, "ioCopy false\n"},
      {{"-ioCopy"}, "ioCopy true\n"},
      {{"-ioCopy=T"}, "ioCopy true\n"},
      {{"-ioCopy=1"}, "ioCopy true\n"},
      {{"-ioCopy=false"}, "ioCopy false\n"},
      {{"-ioCopy=0"}, "ioCopy false\n"},
      // A separate word is not the switch's value: it stops parsing, so
      // -t 5 is ignored and the default two probes run.
      {{"-ioCopy", "false", "-t", "5"}, "ioCopy true\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-on", closed};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProbeOutput run = RunProbe(args);
    EXPECT_EQ(run.result.exit_status, 0);
    EXPECT_EQ(run.result.out, std::string(c.echo) +
                                  "\nTCP dial statistics for 127.0.0.1:80:\n    2 probes sent.\n"
                                  "    0 successful, 2 failed.\n");
  }
}

}  // namespace
