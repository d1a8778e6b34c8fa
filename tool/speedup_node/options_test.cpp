/*
 * Checks what ParseCommandLine accepts, fills in and refuses, by calling it in-process with
 * argument lists. The handshake key reaches the parser through the process's environment or a key
 * file, and an accepted key lands in proxy's process-wide state, so a fixture sets up and restores
 * both around each test. A second fixture adds key files on disk. Accepted command lines are
 * compared field by field. Refusals sit in tables whose loops set a case's key where it matters,
 * parse, and compare the message, usually down to its last byte, since main prints it as it
 * stands.
 */
#include "tool/speedup_node/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "L1_proxy/pkg/proxy/handshake_key.h"
#include "base/testing/scratch_dir.h"
#include "speedup_version.h"

namespace speedup_node {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// At 22 bytes it lies within the 1 to 256 a key may have, so a case that uses it can only be
// refused for its arguments.
constexpr const char* kKey = "k3y-For-The-Node-Tests";

// The key comes from the process's environment: each test sets it, and the
// fixture puts back what was there.
class ParseCommandLineTest : public ::testing::Test {
 protected:
  // The value is copied into a string at once, because the pointer from getenv may not survive the
  // setenv that follows. When the variable was not set, saved_ stays without a value.
  void SetUp() override {
    if (const char* value = std::getenv(proxy::kHandshakeKeyVariable)) saved_ = value;
    SetKey(kKey);
  }
  // Restoring the environment does not touch the key a successful parse handed to proxy, so that
  // is reset separately and no later test sees this one's key.
  void TearDown() override {
    SetKey(saved_);
    proxy::SetHandshakeKey("");
  }
  // No value and an empty value are different inputs: std::nullopt removes the variable, while ""
  // leaves it set with 0 bytes, and the parser answers each with its own message.
  static void SetKey(const std::optional<std::string>& key) {
    if (key) {
      // The final 1 makes setenv replace an existing value. With 0, the key from SetUp would stay
      // and a case's own key would never be seen.
      setenv(proxy::kHandshakeKeyVariable, key->c_str(), 1);
    } else {
      unsetenv(proxy::kHandshakeKeyVariable);
    }
  }
  // "prog" shows up in the usage listing only; refusals and the version text say speedup_node
  // whatever the program is called.
  static base::Result<Command> Parse(const std::vector<std::string>& args) {
    return ParseCommandLine("prog", args);
  }

 private:
  // No value means the variable was unset before the test, and TearDown then unsets it again.
  std::optional<std::string> saved_;
};

TEST_F(ParseCommandLineTest, DefaultsServeOnLoopback) {
  const auto [command, err] = Parse({});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(command.action, Command::Action::kServe);
  EXPECT_EQ(command.node.listen, "127.0.0.1:10300");
  // Allow is optional, so "no -allow given" can be told from a list; block needs no such
  // distinction and is simply empty.
  EXPECT_FALSE(command.node.allow.has_value());
  EXPECT_TRUE(command.node.block.empty());
  EXPECT_EQ(command.node.idle_timeout, std::chrono::seconds(60));
  EXPECT_EQ(command.node.half_close_timeout, std::chrono::seconds(2));
  EXPECT_EQ(command.node.relay_pipes, 16);
  EXPECT_EQ(command.node.max_connections, 256);
  EXPECT_EQ(command.node.max_per_source, 32);
  EXPECT_EQ(command.node.max_strangers, 1024);
  EXPECT_EQ(command.addr_file, "");
  // The key is not part of Command: parsing installs it in proxy as a side effect, which is why it
  // is looked up there.
  EXPECT_EQ(proxy::HandshakeKey(), kKey);
}

// Several values sit on the edge of their range, to show that the bounds are inclusive: 86400
// seconds, 1 connection, 65536 per source, 0 pipes. Port 0 is accepted for listening, and
// -per-source may exceed -max.
TEST_F(ParseCommandLineTest, EveryOptionReachesTheNode) {
  const auto [command, err] =
      Parse({"-listen",          "127.0.0.1:0", "-allow",     "192.0.2.0/24, 198.51.100.7:80",
             "-block",           "192.0.2.9",   "-idle",      "86400",
             "-half-close-idle", "86400",       "-max",       "1",
             "-per-source",      "65536",       "-strangers", "7",
             "-pipes",           "0",           "-addr-file", "/run/node.addr"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(command.action, Command::Action::kServe);
  EXPECT_EQ(command.node.listen, "127.0.0.1:0");
  ASSERT_TRUE(command.node.allow.has_value());
  // The list is printed back in its own form: the space after the comma in the argument is gone.
  EXPECT_EQ(command.node.allow->String(), "192.0.2.0/24,198.51.100.7:80");
  EXPECT_EQ(command.node.block.String(), "192.0.2.9");
  EXPECT_EQ(command.node.idle_timeout, std::chrono::seconds(86400));
  EXPECT_EQ(command.node.half_close_timeout, std::chrono::seconds(86400));
  EXPECT_EQ(command.node.relay_pipes, 0);
  EXPECT_EQ(command.node.max_connections, 1);
  EXPECT_EQ(command.node.max_per_source, 65536);
  EXPECT_EQ(command.node.max_strangers, 7);
  EXPECT_EQ(command.addr_file, "/run/node.addr");
}

TEST_F(ParseCommandLineTest, HelpAndVersionNeedNoKey) {
  // With the variable unset, serving would be refused, so success here shows that both actions
  // return before the key is looked at.
  SetKey(std::nullopt);
  {
    const auto [command, err] = Parse({"-h"});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(command.action, Command::Action::kHelp);
    EXPECT_THAT(command.text, StartsWith("Usage of prog:\n  -addr-file string\n"));
    EXPECT_THAT(command.text, HasSubstr("\nEnvironment:\n  SPEEDUP_HANDSHAKE_KEY\n"));
    EXPECT_THAT(command.text, HasSubstr("\nExit status:\n"));
    EXPECT_THAT(command.text, EndsWith("A node listening\nbeyond loopback does not start without "
                                       "-allow. A request seen in the last\n10 minutes is "
                                       "refused as a replay; that stops verbatim replay only.\n"));
  }
  {
    // The version wins over values the node would refuse.
    const auto [command, err] = Parse({"-version", "-idle", "0"});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(command.action, Command::Action::kVersion);
    EXPECT_EQ(command.text, std::string("speedup_node ") + speedup::kSpeedupVersion + "\n");
  }
}

TEST_F(ParseCommandLineTest, RefusalsAreTheWholeTextForStandardError) {
  // 300 bytes is over the limit of 256. The expected message gives that length and none of the
  // key's text.
  const std::string long_key(300, 'q');
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> key;
    std::string text;
  } cases[] = {
      {"idle zero", {"-idle", "0"}, kKey, "speedup_node: -idle must lie in 1..86400, not 0\n"},
      {"idle over a day",
       {"-idle", "86401"},
       kKey,
       "speedup_node: -idle must lie in 1..86400, not 86401\n"},
      {"no half-close limit",
       {"-half-close-idle", "0"},
       kKey,
       "speedup_node: -half-close-idle must lie in 1..86400, not 0\n"},
      {"half-close limit over a day",
       {"-half-close-idle", "86401"},
       kKey,
       "speedup_node: -half-close-idle must lie in 1..86400, not 86401\n"},
      {"negative pipes",
       {"-pipes", "-1"},
       kKey,
       "speedup_node: -pipes must lie in 0..64, not -1\n"},
      {"more pipes than the user's pipe memory",
       {"-pipes", "65"},
       kKey,
       "speedup_node: -pipes must lie in 0..64, not 65\n"},
      {"no connections", {"-max", "0"}, kKey, "speedup_node: -max must lie in 1..65536, not 0\n"},
      {"too many connections",
       {"-max", "65537"},
       kKey,
       "speedup_node: -max must lie in 1..65536, not 65537\n"},
      {"none per source",
       {"-per-source", "0"},
       kKey,
       "speedup_node: -per-source must lie in 1..65536, not 0\n"},
      {"too many per source",
       {"-per-source", "65537"},
       kKey,
       "speedup_node: -per-source must lie in 1..65536, not 65537\n"},
      {"key unset",
       {},
       std::nullopt,
       "speedup_node: SPEEDUP_HANDSHAKE_KEY is not set and -key-file is not given; the node "
       "needs the handshake key its clients use\n"},
      {"key empty",
       {},
       "",
       "speedup_node: SPEEDUP_HANDSHAKE_KEY holds 0 bytes; a handshake key has 1 to 256\n"},
      {"key too long",
       {},
       long_key,
       "speedup_node: SPEEDUP_HANDSHAKE_KEY holds 300 bytes; a handshake key has 1 to 256\n"},
      {"a listening port out of range",
       {"-listen", "127.0.0.1:99999"},
       kKey,
       "speedup_node: -listen \"127.0.0.1:99999\": the port must be a number from 0 to 65535\n"},
      {"a listening port by name",
       {"-listen", "127.0.0.1:http"},
       kKey,
       "speedup_node: -listen \"127.0.0.1:http\": the port must be a number from 0 to 65535\n"},
      {"a listening address without port",
       {"-listen", "127.0.0.1"},
       kKey,
       "speedup_node: -listen: address 127.0.0.1: missing port in address\n"},
      {"a listening address with a stray bracket",
       {"-listen", "[::1:80"},
       kKey,
       "speedup_node: -listen: address [::1:80: missing ']' in address\n"},
      {"the listening address before the key",
       {"-listen", "localhost"},
       std::nullopt,
       "speedup_node: -listen: address localhost: missing port in address\n"},
      {"ranges before the key",
       {"-per-source", "0"},
       std::nullopt,
       "speedup_node: -per-source must lie in 1..65536, not 0\n"},
      {"the key before the lists",
       {"-allow", "10.0.0.0/33"},
       "",
       "speedup_node: SPEEDUP_HANDSHAKE_KEY holds 0 bytes; a handshake key has 1 to 256\n"},
      {"an allow entry out of range",
       {"-allow", "10.0.0.0/33"},
       kKey,
       "speedup_node: -allow: entry \"10.0.0.0/33\": prefix length out of range\n"},
      {"an allow list of nothing",
       {"-allow", " , "},
       kKey,
       "speedup_node: -allow names no address\n"},
      {"a block entry without port",
       {"-block", "localhost"},
       kKey,
       "speedup_node: -block: entry \"localhost\": neither a range, an IP address nor "
       "host:port\n"},
      {"a block entry with port 0",
       {"-block", "192.0.2.1:0"},
       kKey,
       "speedup_node: -block: entry \"192.0.2.1:0\": port must be a number from 1 to 65535\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, since the variable would otherwise carry over from the case before.
    SetKey(c.key);
    const auto [command, err] = Parse(c.args);
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
    EXPECT_EQ(err.Message(), c.text);
  }
}

// Key files in a private directory, each written with the mode it is given.
class KeyFileTest : public ParseCommandLineTest {
 protected:
  // The base SetUp has to be called by hand. Without it nothing would be saved, and TearDown would
  // remove a variable that had been set before the test.
  void SetUp() override {
    ParseCommandLineTest::SetUp();
    ASSERT_TRUE(dir_.ok());
  }
  // Counting up gives each file a fresh name (key1, key2), so a file written earlier in the test
  // keeps its bytes and mode.
  std::string KeyFile(const std::string& bytes, mode_t mode) {
    return dir_.Write("key" + std::to_string(++written_), bytes, mode);
  }
  base::testutil::ScratchDir dir_;

 private:
  int written_ = 0;
};

TEST_F(KeyFileTest, TheKeyComesFromTheFileAndOthersReadingItDrawAWarning) {
  // The fixture has set the variable, and a key given both ways is refused, so it must go first.
  SetKey(std::nullopt);
  {
    const auto [command, err] = Parse({"-key-file", KeyFile("from-the-file\n", 0400)});
    ASSERT_FALSE(err) << err.Message();
    // The newline that ends the file is not part of the key.
    EXPECT_EQ(proxy::HandshakeKey(), "from-the-file");
    EXPECT_TRUE(command.warnings.empty());
  }
  {
    // Mode 0644 lets group and others read. That does not stop the node: the parse succeeds, the
    // key is used, and exactly one warning is left for main to log.
    const std::string path = KeyFile("from-the-file\n", 0644);
    const auto [command, err] = Parse({"-key-file", path});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(proxy::HandshakeKey(), "from-the-file");
    EXPECT_THAT(command.warnings,
                ::testing::ElementsAre("handshake key file \"" + path +
                                       "\" can be read by its group or others (mode 0644): make "
                                       "it readable by its owner only (chmod 600)"));
  }
}

TEST_F(KeyFileTest, RefusalsAreOptionErrors) {
  const std::string missing = dir_.Path("missing");
  // This file would load on its own, so the first two refusals below are due to the variable
  // alone, and one that is set but empty counts as given.
  const std::string good = KeyFile("from-the-file\n", 0600);
  const std::string empty = KeyFile("", 0600);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> key;
    std::string text;
  } cases[] = {
      {"the variable too",
       {"-key-file", good},
       kKey,
       "speedup_node: SPEEDUP_HANDSHAKE_KEY is set and -key-file is given: give the handshake key "
       "one way only\n"},
      {"the variable too, if empty",
       {"-key-file", good},
       "",
       "speedup_node: SPEEDUP_HANDSHAKE_KEY is set and -key-file is given: give the handshake key "
       "one way only\n"},
      {"an empty file",
       {"-key-file", empty},
       std::nullopt,
       "speedup_node: handshake key file \"" + empty +
           "\" holds 0 bytes; a handshake key has 1 to 256\n"},
      {"no file",
       {"-key-file", missing},
       std::nullopt,
       "speedup_node: handshake key file \"" + missing + "\": no such file or directory\n"},
      {"a directory",
       {"-key-file", dir_.path()},
       std::nullopt,
       "speedup_node: handshake key file \"" + dir_.path() + "\" is not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetKey(c.key);
    const auto [command, err] = Parse(c.args);
    EXPECT_EQ(err.Message(), c.text);
  }
}

// These mistakes concern how options are written, so the usage follows the message.
TEST_F(ParseCommandLineTest, ParserErrorsAndLeftoversComeWithTheUsage) {
  const struct {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"-idle", "soon"}, "invalid value \"soon\" for flag -idle: parse error\n"},
      {{"-max"}, "flag needs an argument: -max\n"},
      {{"-listen", "127.0.0.1:0", "127.0.0.1:17306"},
       "speedup_node: unexpected argument \"127.0.0.1:17306\": every setting is an option, such "
       "as -listen host:port\n"},
  };
  for (const auto& c : cases) {
    const auto [command, err] = Parse(c.args);
    EXPECT_THAT(err.Message(), StartsWith(c.first_line + "Usage of prog:\n  -addr-file string\n"));
    // The listing stops after the last option here; the environment, exit statuses and security
    // notes come with -h only.
    EXPECT_THAT(err.Message(), EndsWith("\tprint the version and exit\n"));
  }
}

}  // namespace
}  // namespace speedup_node
