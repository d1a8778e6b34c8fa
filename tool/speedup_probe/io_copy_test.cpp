/*
 * Runs the HTTP exchange over a scripted connection and compares the log lines it leaves.
 * RunExchange splits the timing line from the others, because its time and rate vary from run to
 * run, and keeps only its length. The cases cover answers around the keep limit, a read that
 * fails, and the default limit.
 */
#include "tool/speedup_probe/io_copy.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "base/testing/script_conn.h"

namespace speedup_probe {
namespace {

using base::log::Level;
using base::testutil::LogCapture;
using base::testutil::ScriptConn;

const base::Error kReset = base::Error::New("read tcp 1.2.3.4:5->6.7.8.9:10: connection reset");

// The lines after the timing line's own; the timing line is checked for
// its length only, since its time and rate come from the clock.
struct Exchange {
  // Empty when no timing line was logged, as after a failed read.
  std::string len;
  std::vector<std::string> rest;
};

Exchange RunExchange(ScriptConn& conn, size_t keep) {
  LogCapture capture;
  ExchangeHttp(conn, keep);
  std::vector<std::string> lines = capture.lines();
  Exchange out;
  std::smatch m;
  if (!lines.empty() && std::regex_search(lines[0], m, std::regex("len:([0-9]+),"))) {
    // Must come before the erase: the match holds iterators into lines[0].
    out.len = m[1].str();
    lines.erase(lines.begin());
  }
  out.rest = lines;
  return out;
}

TEST(ExchangeHttp, KeepsTheFirstBytesAndNamesHowManyWereLeftOut) {
  // In the case far over the limit, 17 + 5000 + 4 bytes make 5021; 4 are kept, which leaves 5017
  // omitted.
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    size_t keep;
    std::string len;
    std::string message;
    std::vector<base::log::Field> fields;
  } cases[] = {
      {"shorter than the limit", {"HTTP/1.0"}, 10, "8", "response:HTTP/1.0", {}},
      {"exactly the limit", {"HTTP/1.0 2"}, 10, "10", "response:HTTP/1.0 2", {}},
      {"one byte over", {"HTTP/1.0 20"}, 10, "11", "response:HTTP/1.0 2", {{"omitted_bytes", "1"}}},
      {"far over, in pieces",
       {"HTTP/1.0 200 OK\r\n", std::string(5000, 'x'), "tail"},
       4,
       "5021",
       "response:HTTP",
       {{"omitted_bytes", "5017"}}},
      // What a peer sends cannot make the mark: it stays text in the message.
      {"answer imitating the mark",
       {"\" omitted_bytes=0"},
       100,
       "17",
       "response:\" omitted_bytes=0",
       {}},
      {"empty answer", {}, 10, "0", "response:", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptConn conn;
    for (const std::string& piece : c.pieces) conn.AddData(piece);
    const Exchange got = RunExchange(conn, c.keep);
    EXPECT_EQ(conn.Written(), kHttpRequest);
    EXPECT_EQ(got.len, c.len);
    // Comparing the whole vector also fails on a surplus line.
    EXPECT_EQ(got.rest,
              std::vector<std::string>{LogCapture::Line(Level::kInfo, c.message, c.fields)});
  }
}

TEST(ExchangeHttp, ReadErrorAfterTheLimitDropsTheAnswer) {
  ScriptConn conn;
  // All 119 bytes arrive along with the error; the 8 that fit the limit must still not be logged.
  conn.AddData("HTTP/1.0 200 OK\r\n\r\n" + std::string(100, 'x'), kReset);
  const Exchange got = RunExchange(conn, 8);
  EXPECT_EQ(got.len, "");
  EXPECT_EQ(got.rest, std::vector<std::string>{LogCapture::Error(
                          "read err:read tcp 1.2.3.4:5->6.7.8.9:10: connection reset")});
}

// The limit the probe runs with: 16 MiB is logged whole, one byte more is
// not.
TEST(ExchangeHttp, DefaultLimitIsSixteenMebibytes) {
  for (size_t extra : {0, 1}) {
    ScriptConn conn;
    const std::string answer((size_t{16} << 20) + extra, 'a');
    conn.AddData(answer);
    LogCapture capture;
    // No limit is passed, so the default argument is what gets tested.
    ExchangeHttp(conn);
    const std::vector<std::string> lines = capture.lines();
    // Must be an ASSERT, since lines[1] is read below.
    ASSERT_EQ(lines.size(), 2u);
    const std::string kept = "msg=\"response:" + std::string(size_t{16} << 20, 'a') + "\"";
    // Matching the end leaves whatever precedes msg unchecked, and a plain bool keeps a failure
    // from printing 16 MiB.
    EXPECT_TRUE(lines[1].ends_with(kept + (extra == 1 ? " omitted_bytes=1\n" : "\n")))
        << "extra " << extra;
  }
}

}  // namespace
}  // namespace speedup_probe
