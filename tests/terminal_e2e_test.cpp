// The built speedup_probe with a terminal as standard error or output,
// against nodes and targets whose texts carry what a terminal acts on: the
// log and the report must show those bytes escaped and never pass them to
// the terminal raw. And the built speedup_node logging to a terminal, whose
// lines quote what clients send.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "L1_proxy/pkg/proxy/handshake_key.h"
#include "L1_proxy/pkg/proxy/proxy_path.h"
#include "L1_proxy/pkg/proxy/testing/ga_node.h"
#include "base/context.h"
#include "base/quote.h"
#include "base/tcp.h"
#include "tests/support/node_process.h"
#include "tests/support/probe_run.h"

namespace {

using ::testing::HasSubstr;

const std::string kKey = "0123456789abcdefghijkl";
const std::string kRequest = "GET / HTTP/1.0\r\n\r\n";

// Retitles the window, clears the screen, turns the text red, returns the
// cursor to overwrite the line, reverses the text direction, and ends with
// an 8-bit control sequence introducer, DEL and a byte that is not UTF-8.
const std::string kHostile =
    "\x1b]2;owned\a\x1b[2J\x1b[31mred\rfake line \xe2\x80\xae evil \xc2\x9b"
    "2J\x7f\x9b";
// The same as the terminal must show it.
const std::string kShown =
    "\\x1b]2;owned\\a\\x1b[2J\\x1b[31mred\\rfake line \\u202e evil \\u009b2J\\x7f\\x9b";

// The head the logger itself writes at the start of each line: the only
// escape sequences a line may carry (these lines have no fields).
const std::regex kLineHead("\x1b\\[3[1367]m(ERRO|WARN|INFO)\x1b\\[0m\\[[0-9]{4,}\\] ");

struct Row {
  const char* name;
  std::function<std::unique_ptr<proxy::testutil::GaNode>()> node;
  const char* outcome;             // the report's outcome line
  std::vector<std::string> shown;  // texts the terminal must show
};

std::vector<Row> Rows() {
  return {
      {"refused handshake's error text",
       [] {
         return std::make_unique<proxy::testutil::GaNode>(
             kKey, proxy::testutil::GaResponse(1, 7, kHostile));
       },
       "    0 successful, 1 failed.\n",
       {"DialTcpWithOnePath failed: " + kShown + "-code:1-7", "err:" + kShown + "-code:1-7"}},
      {"-ioCopy answer",
       [] {
         return std::make_unique<proxy::testutil::GaNode>(
             kKey, proxy::testutil::GaResponse(0, 0, ""), [](base::TcpConn& conn) {
               std::string request(kRequest.size(), '\0');
               // A short request shows in the lines the test compares.
               (void)base::ReadFull(
                   conn, std::span(reinterpret_cast<uint8_t*>(request.data()), request.size()));
               (void)base::WriteString(
                   conn, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + kHostile + "\n");
             });
       },
       "    1 successful, 0 failed.\n",
       // The HTTP head still reads as lines: CR LF passes, as do tabs.
       {"response:HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + kShown + "\n"}},
  };
}

TEST(TerminalOutput, PeerTextsCannotDriveTheTerminal) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    auto node = row.node();
    e2e::ProcessOptions options;
    options.stderr_terminal = true;
    e2e::ProbeOutput run =
        e2e::RunProbe(SPEEDUP_PROBE_BIN, {"-on", node->Address(), "-ioCopy", "-t", "0"}, kKey,
                      std::chrono::seconds(30), options);
    ASSERT_EQ(run.result.exit_status, 0);
    EXPECT_THAT(run.result.out, HasSubstr(row.outcome));

    const std::string& terminal = run.result.err;
    for (const std::string& text : row.shown) EXPECT_THAT(terminal, HasSubstr(text));
    // Without the logger's own heads not one ESC is left.
    const std::string bare = std::regex_replace(terminal, kLineHead, "");
    EXPECT_LT(bare.size(), terminal.size()) << "coloured lines, as on a terminal";
    EXPECT_EQ(bare.find('\x1b'), std::string::npos) << bare;
    for (size_t at = terminal.find('\r'); at != std::string::npos;
         at = terminal.find('\r', at + 1)) {
      EXPECT_EQ(terminal[at + 1], '\n') << "a CR that does not end a line, at byte " << at;
    }
    for (const std::string raw : {"\xe2\x80\xae", "\xc2\x9b", "\x7f", "\a", "\x9b"}) {
      EXPECT_EQ(terminal.find(raw), std::string::npos) << base::Quote(raw);
    }
  }
}

// The report names the target by the text of -l2pop: on a terminal that
// text is escaped as the log escapes it; anywhere else the bytes stay as
// they are, for scripts that read the report.
TEST(TerminalOutput, ReportLineEscapedOnATerminalOnly) {
  const struct {
    const char* name;
    bool terminal;
    std::string target_shown;
  } rows[] = {
      {"standard output a terminal", true, kShown + ":80"},
      {"standard output a pipe", false, kHostile + ":80"},
  };
  proxy::testutil::GaNode node(kKey, proxy::testutil::GaResponse(0, 0, ""));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    e2e::ProcessOptions options;
    options.stdout_terminal = row.terminal;
    e2e::ProbeOutput run = e2e::RunProbe(
        SPEEDUP_PROBE_BIN, {"-on", node.Address(), "-l2pop", kHostile + ":80", "-t", "0"}, kKey,
        std::chrono::seconds(30), options);
    ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_EQ(run.result.out.substr(0, run.result.out.find("    Approximate")),
              "ioCopy false\n\nTCP dial statistics for " + row.target_shown +
                  ":\n    1 probes sent.\n    1 successful, 0 failed.\n");
  }
}

// What the node's terminal shows, read until `until` has appeared followed
// by a line end, or 10 s have passed.
std::string ReadTerminalUntil(int terminal, const std::string& until) {
  std::string shown;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    const size_t at = shown.find(until);
    if (at != std::string::npos && shown.find('\n', at) != std::string::npos) break;
    pollfd p{terminal, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(terminal, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<size_t>(n));
  }
  return shown;
}

// The node's refusals quote what a client sent. On a terminal too, that
// text must not start a line of its own, or a client could write lines
// that read as the node's.
TEST(TerminalOutput, NodeLogKeepsOneLinePerEventWhateverClientsSend) {
  int parent = -1, child = -1;
  ASSERT_EQ(openpty(&parent, &child, nullptr, nullptr, nullptr), 0);
  termios mode{};
  ASSERT_EQ(tcgetattr(child, &mode), 0);
  cfmakeraw(&mode);
  ASSERT_EQ(tcsetattr(child, TCSANOW, &mode), 0);
  fcntl(parent, F_SETFD, FD_CLOEXEC);
  fcntl(child, F_SETFD, FD_CLOEXEC);
  e2e::NodeLaunch launch;
  launch.args = {"-listen", "127.0.0.1:0"};
  launch.key = kKey;
  launch.stderr_fd = child;
  e2e::NodeProcess node(SPEEDUP_NODE_BIN, launch);
  close(child);
  const std::string addr = node.WaitAddress();
  ASSERT_NE(addr, "");

  // A next node that refuses with lines of its own in its text.
  const std::string forged = "time=x msg=forged";
  proxy::testutil::GaNode next(
      kKey, proxy::testutil::GaResponse(1, 3, "refused\n" + forged + "\r\n\t" + forged));
  proxy::SetHandshakeKey(kKey);
  proxy::DialPath path;
  path.PathNodes = {{"SpeedUpOn", "tlv", addr, ""},
                    {"SpeedUpOff", "tlv", next.Address(), ""},
                    {"App", "tlv", "127.0.0.1:9", ""}};
  auto [conn, err] = path.GetConn(base::Context::Background(), "tcp", "127.0.0.1:9");
  ASSERT_TRUE(err);

  const std::string shown = ReadTerminalUntil(parent, forged + "-code:1-3");
  close(parent);
  EXPECT_THAT(shown, HasSubstr("err:refused\\n" + forged + "\\r\\n\\t" + forged + "-code:1-3"));
  // Every line is one of the node's, starting with its coloured head.
  for (const std::string& line : e2e::Lines(shown)) {
    if (line.empty()) continue;
    EXPECT_TRUE(std::regex_search(line, kLineHead, std::regex_constants::match_continuous)) << line;
  }
}

}  // namespace
