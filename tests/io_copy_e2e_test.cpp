// End-to-end runs of speedup_probe -ioCopy: the HTTP exchange through the
// tunnel, against a scripted entry node that plays the target after the
// handshake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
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

ProbeOutput RunProbe(const std::vector<std::string>& args,
                     std::chrono::milliseconds limit = std::chrono::seconds(30),
                     const e2e::ProcessOptions& options = {}) {
  return e2e::RunProbe(SPEEDUP_PROBE_BIN, args, kKey, limit, options);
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

// ---- Answers too big to keep ----------------------------------------------

constexpr size_t kKept = size_t{16} << 20;
constexpr uint64_t kHugeAnswer = 300'000'000;
// About five times the kept part: the kept bytes, escaped at up to four
// characters each, in one line.
constexpr long kPeakRssLimitKib = 80 * 1024;

bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

// Sends `block` over and over, `total` bytes in all (0: without end, until
// the probe hangs up), then closes. A minute bounds it either way.
std::function<void(base::TcpConn&)> Flood(std::string block, uint64_t total) {
  return [block = std::move(block), total](base::TcpConn& conn) {
    (void)conn.SetWriteDeadline(base::Now() + std::chrono::seconds(60));
    for (uint64_t sent = 0; total == 0 || sent < total;) {
      const uint64_t n = total == 0 ? block.size() : std::min<uint64_t>(block.size(), total - sent);
      if (base::WriteString(conn, std::string_view(block).substr(0, n)).err) return;
      sent += n;
    }
  };
}

std::string RandomBlock(size_t size) {
  std::mt19937 rng(20261216);
  std::string block(size, '\0');
  for (char& c : block) c = static_cast<char>(rng() & 0xFF);
  return block;
}

struct FloodRow {
  const char* name;
  std::string block;  // 1 MiB, repeated
  uint64_t total;     // 0: endless
};

// Rows print as their names, not as 1 MiB of bytes.
void PrintTo(const FloodRow& row, std::ostream* os) {
  *os << row.name;
}

class IoCopyFlood : public ::testing::TestWithParam<FloodRow> {};

// Under a 512 MiB address-space limit, where holding the whole answer used
// to end in an abort: both probes finish, the report is printed, and the
// peak stays bounded whatever the answer's size or bytes.
TEST_P(IoCopyFlood, BoundedMemoryUnderAnAddressSpaceLimit) {
  if (SanitizerBuild())
    GTEST_SKIP() << "the sanitizer's shadow memory needs no address-space limit";
  const FloodRow& row = GetParam();
  Target target(Flood(row.block, row.total));
  e2e::ProcessOptions options;
  options.address_space = rlim_t{512} << 20;
  ProbeOutput run =
      RunProbe({"-on", target.Address(), "-ioCopy", "-t", "1"}, std::chrono::seconds(60), options);

  ASSERT_EQ(run.result.exit_status, 0) << run.result.err.substr(0, 2000);
  EXPECT_THAT(run.result.out, HasSubstr("    2 probes sent.\n    2 successful, 0 failed.\n"));
  EXPECT_LT(run.result.max_rss_kib, kPeakRssLimitKib);
  RecordProperty("max_rss_kib", std::to_string(run.result.max_rss_kib));

  const auto info = e2e::AtLevel(run.log, "info");
  const auto errors = e2e::AtLevel(run.log, "error");
  if (row.total == 0) {
    ASSERT_EQ(errors.size(), 2u) << run.result.err;
    for (const auto& e : errors) EXPECT_THAT(e.msg(), MatchesRegex("read err:.*i/o timeout"));
    EXPECT_EQ(info.size(), 4u) << "no timing or response line";
    return;
  }
  EXPECT_TRUE(errors.empty()) << run.result.err.substr(0, 2000);
  std::string kept = "response:";
  while (kept.size() < 9 + kKept) kept += row.block;
  kept.resize(9 + kKept);
  ASSERT_EQ(info.size(), 8u);
  for (size_t i = 0; i < info.size(); i += 4) {
    EXPECT_THAT(info[i + 2].msg(),
                MatchesRegex("response time:-?[0-9]+, len:300000000, transRate:.*"));
    const e2e::LogLine& response = info[i + 3];
    EXPECT_EQ(response.msg().size(), kept.size());
    EXPECT_TRUE(response.msg() == kept) << "the kept part differs from the answer's start";
    ASSERT_TRUE(response.has("omitted_bytes"));
    EXPECT_EQ(response.fields.at("omitted_bytes"), std::to_string(kHugeAnswer - kKept));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, IoCopyFlood,
    ::testing::Values(FloodRow{"zeros", std::string(1 << 20, '\0'), kHugeAnswer},
                      FloodRow{"random", RandomBlock(1 << 20), kHugeAnswer},
                      FloodRow{"endless", std::string(1 << 20, '\0'), 0}),
    [](const ::testing::TestParamInfo<FloodRow>& row) { return std::string(row.param.name); });

// Under a 24 MiB address-space limit, where reserving room for the longest
// line up front used to abort the probe even for a small answer: a small
// answer is logged as usual; one whose buffer or line does not fit ends
// that exchange with a logged error, as a failed read does, and the run
// goes on to its report.
TEST(IoCopy, TightAddressSpaceLimit) {
  if (SanitizerBuild()) {
    GTEST_SKIP() << "the sanitizer's shadow memory needs no address-space limit";
  }
  const struct {
    const char* name;
    size_t body;
    bool fits;
  } rows[] = {
      {"1 KiB answer", 1024, true},
      {"16 MiB answer", size_t{16} << 20, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    Target target(Flood(head + std::string(row.body, 'a'), head.size() + row.body));
    e2e::ProcessOptions options;
    options.address_space = rlim_t{24} << 20;
    ProbeOutput run = RunProbe({"-on", target.Address(), "-ioCopy", "-t", "1"},
                               std::chrono::seconds(60), options);

    ASSERT_EQ(run.result.exit_status, 0) << run.result.err.substr(0, 2000);
    EXPECT_THAT(run.result.out, HasSubstr("    2 probes sent.\n    2 successful, 0 failed.\n"));
    const auto info = e2e::AtLevel(run.log, "info");
    const auto errors = e2e::AtLevel(run.log, "error");
    if (row.fits) {
      EXPECT_TRUE(errors.empty()) << run.result.err;
      ASSERT_EQ(info.size(), 8u) << run.result.err;
      EXPECT_EQ(info[3].msg(), "response:" + head + std::string(row.body, 'a'));
    } else {
      EXPECT_EQ(e2e::Messages(errors),
                std::vector<std::string>(2, "read err:cannot allocate memory"));
      EXPECT_EQ(info.size(), 4u) << "no timing or response line";
    }
  }
}

// Under an address-space limit that holds one large answer, the same answer
// fits every probe, not just the first: the memory of one exchange does
// not crowd out the next. Bytes that are not UTF-8 make the log line of
// the kept part four times its size.
TEST(IoCopy, TheSameLargeAnswerFitsEveryProbeUnderALimit) {
  if (SanitizerBuild()) {
    GTEST_SKIP() << "the sanitizer's shadow memory needs no address-space limit";
  }
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\n" + std::string(size_t{20} << 20, '\x9b');
  Target target(Flood(answer, answer.size()));
  e2e::ProcessOptions options;
  options.address_space = 100'000'000;
  ProbeOutput run =
      RunProbe({"-on", target.Address(), "-ioCopy", "-t", "4"}, std::chrono::seconds(120), options);

  ASSERT_EQ(run.result.exit_status, 0) << run.result.err.substr(0, 2000);
  EXPECT_THAT(run.result.out, HasSubstr("    5 probes sent.\n    5 successful, 0 failed.\n"));
  EXPECT_TRUE(e2e::AtLevel(run.log, "error").empty()) << run.result.err.substr(0, 2000);
  size_t answered = 0;
  for (const e2e::LogLine& line : e2e::AtLevel(run.log, "info")) {
    if (line.msg().starts_with("response time:")) ++answered;
  }
  EXPECT_EQ(answered, 5u);
}

// ---- A careless parent -------------------------------------------------------

// What descriptors 1 and 2 of this process's one child (the probe, while
// it waits for the answer) lead to, as /proc shows them.
std::string ChildOutputDescriptors() {
  const std::string self = std::to_string(getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // "pid (name) state ppid ...": the name may hold anything, so read
    // after its last parenthesis.
    std::istringstream rest(text.substr(text.rfind(')') + 1));
    std::string state, ppid;
    if (!(rest >> state >> ppid) || ppid != self) continue;
    std::string out;
    for (const char* fd : {"1", "2"}) {
      out += std::filesystem::read_symlink(entry.path() / "fd" / fd, ec).string() + " ";
    }
    return out;
  }
  return "no child";
}

// Started with standard error or standard output closed, the probe must not
// let a socket take the descriptor: its log or report would go into the
// tunnel. While the probe waits for the answer, its descriptors must lead
// to /dev/null; the target records every byte it receives, before and
// after its answer.
TEST(IoCopy, ClosedStandardDescriptorsNeverReachTheTunnel) {
  const struct {
    const char* name;
    bool close_stdout, close_stderr;
    int exit_status;  // a report that reached nobody is a failed run
  } rows[] = {
      {"stderr closed", false, true, 0},
      {"stdout closed", true, false, 1},
      {"both closed", true, true, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::mutex mu;
    std::vector<std::string> after;        // what came after the first 18 bytes
    std::vector<std::string> descriptors;  // the probe's 1 and 2, meanwhile
    std::optional<Target> target;
    target.emplace([&](base::TcpConn& conn) {
      {
        std::lock_guard<std::mutex> lock(mu);
        descriptors.push_back(ChildOutputDescriptors());
      }
      Send(conn, "HTTP/1.0 200 OK\r\n\r\nok");
      EXPECT_FALSE(conn.CloseWrite());
      (void)conn.SetReadDeadline(base::Now() + std::chrono::seconds(10));
      std::string rest;
      // Whatever ends the read, the bytes before it are what the test compares.
      (void)base::ReadAll(conn, rest);
      std::lock_guard<std::mutex> lock(mu);
      after.push_back(rest);
    });
    e2e::ProcessOptions options;
    options.close_stdout = row.close_stdout;
    options.close_stderr = row.close_stderr;
    ProbeOutput run = RunProbe({"-on", target->Address(), "-ioCopy", "-t", "1"},
                               std::chrono::seconds(30), options);
    const std::vector<std::string> requests = target->Requests();
    target.reset();  // waits for the last handler: all it recorded is in

    ASSERT_EQ(run.result.exit_status, row.exit_status);
    EXPECT_EQ(requests, std::vector<std::string>(2, kRequest));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(after, std::vector<std::string>(2, ""));
    ASSERT_EQ(descriptors.size(), 2u);
    for (const std::string& seen : descriptors) {
      EXPECT_THAT(seen, MatchesRegex(std::string(row.close_stdout ? "/dev/null " : "pipe:.* ") +
                                     (row.close_stderr ? "/dev/null " : "pipe:.* ")));
    }
    if (!row.close_stdout) {
      EXPECT_THAT(run.result.out, HasSubstr("    2 successful, 0 failed.\n"));
    }
    if (!row.close_stderr) {
      EXPECT_EQ(e2e::AtLevel(run.log, "info").size(), 8u) << run.result.err;
    }
  }
}

}  // namespace
