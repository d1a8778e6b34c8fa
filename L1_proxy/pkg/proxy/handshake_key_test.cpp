/*
 * Loads the handshake key from the environment variable and from files, and checks the error text,
 * the key the dialer then holds and the schedule kept beside it. That key is one process-wide
 * value, so most tables plant a stale key before each load to show that it is really replaced, and
 * both fixtures empty it afterwards. The variable loader keeps bytes it refuses, while the file
 * loader leaves the key empty; the two groups of tests pin down that difference.
 */
#include "L1_proxy/pkg/proxy/handshake_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/scratch_dir.h"

namespace proxy {
namespace {

// The scheduled key follows the key text however it was set: its pairs are
// those a fresh schedule of HandshakeKey() gives, refusal included.
void ExpectScheduleFollowsTheKey() {
  // Goes through both routes, a new schedule and the cached one, and compares what comes out. RC4
  // XORs its keystream into the data, so encoding 64 zero bytes in place yields the keystream
  // itself, and equal buffers mean equal schedules.
  auto [fresh, freshErr] = secure_connection::NewCipher(HandshakeKey());
  auto [cached, cachedErr] = HandshakeCipherKey().NewCipher();
  EXPECT_EQ(cachedErr.Message(), freshErr.Message());
  // Either both ciphers exist or neither does. The check is fatal because the code below
  // dereferences cached after testing only fresh.
  ASSERT_EQ(cached == nullptr, fresh == nullptr);
  if (fresh == nullptr) return;
  std::vector<uint8_t> want(64, 0), got(64, 0);
  fresh->Encode(want);
  cached->Encode(got);
  EXPECT_EQ(got, want);
}

// The variable is the process's own: the fixture puts back what was there.
class LoadHandshakeKeyTest : public ::testing::Test {
 protected:
  // Copies the text at once, since a later setenv or unsetenv may invalidate the pointer getenv
  // returned. An unset variable leaves saved_ without a value, so TearDown unsets it again instead
  // of leaving it empty.
  void SetUp() override {
    if (const char* value = std::getenv(kHandshakeKeyVariable)) saved_ = value;
  }
  void TearDown() override {
    SetVariable(saved_);
    SetHandshakeKey("");
  }
  // Keeps unset (no value) apart from set but empty (""), because the loader reports the two
  // differently.
  static void SetVariable(const std::optional<std::string>& value) {
    if (value) {
      setenv(kHandshakeKeyVariable, value->c_str(), 1);
    } else {
      unsetenv(kHandshakeKeyVariable);
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LoadHandshakeKeyTest, SetsTheVariablesBytesAndSaysWhyTheyCannotServe) {
  const struct {
    const char* name;
    std::optional<std::string> value;
    std::string err;
  } cases[] = {
      {"unset", std::nullopt, "SPEEDUP_HANDSHAKE_KEY is not set"},
      {"empty", "", "SPEEDUP_HANDSHAKE_KEY holds 0 bytes; a handshake key has 1 to 256"},
      {"longer than the cipher takes", std::string(257, 'q'),
       "SPEEDUP_HANDSHAKE_KEY holds 257 bytes; a handshake key has 1 to 256"},
      {"one byte", "q", ""},
      {"the longest", std::string(256, 'q'), ""},
      {"as deployed", "0123456789abcdefghijkl", ""},
      {"bytes as they are", " key\twith blanks\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetVariable(c.value);
    // With a known stale key in place, a load that forgot to store its result would fail the key
    // comparison below.
    SetHandshakeKey("left from before");
    const base::Error err = LoadHandshakeKey();
    EXPECT_EQ(err.Message(), c.err);
    // Only the missing variable gives this error; an empty one counts as set and is refused for
    // holding 0 bytes.
    EXPECT_EQ(err.Is(ErrHandshakeKeyUnset), !c.value.has_value());
    // Set also when it cannot serve, so the handshakes report the cipher's
    // own error.
    EXPECT_EQ(HandshakeKey(), c.value.value_or(""));
    ExpectScheduleFollowsTheKey();
  }
}

// Key files in a private directory of the test's own.
class LoadHandshakeKeyFileTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test writes into a directory
  // that was not created.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  void TearDown() override { SetHandshakeKey(""); }
  std::string Write(const std::string& name, const std::string& bytes, mode_t mode = 0600) {
    return dir_.Write(name, bytes, mode);
  }
  base::testutil::ScratchDir dir_;
};

TEST_F(LoadHandshakeKeyFileTest, OneTrailingNewlineGoesAndTheRestIsTheKey) {
  const struct {
    const char* name;
    std::string bytes;
    std::string key;
  } cases[] = {
      {"as echo writes it", "0123456789abcdefghijkl\n", "0123456789abcdefghijkl"},
      {"without a newline", "0123456789abcdefghijkl", "0123456789abcdefghijkl"},
      {"a second newline is the key's", "key\n\n", "key\n"},
      {"a carriage return is the key's", "key\r\n", "key\r"},
      {"blanks are the key's", " key\t\n", " key\t"},
      {"the longest", std::string(256, 'q') + "\n", std::string(256, 'q')},
  };
  // "key\n\n" is 5 bytes on disk and loads as the 4 bytes "key\n". The longest case is 257 bytes
  // on disk and still loads, because the size is judged after the newline is gone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetHandshakeKey("left from before");
    const auto [file, err] = LoadHandshakeKeyFile(Write("key", c.bytes));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(HandshakeKey(), c.key);
    ExpectScheduleFollowsTheKey();
    EXPECT_EQ(file.mode, 0600u);
    EXPECT_FALSE(file.readable_beyond_owner);
  }
}

TEST_F(LoadHandshakeKeyFileTest, SaysWhoElseCanReadIt) {
  const struct {
    mode_t mode;
    bool beyond_owner;
  } cases[] = {{0400, false}, {0600, false}, {0640, true}, {0604, true}, {0620, false}};
  // Only read bits count: 0640 lets the group read and 0604 lets others read, while 0620 gives the
  // group write access alone and so reports false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto [file, err] = LoadHandshakeKeyFile(Write("key", "secret\n", c.mode));
    // A widely readable file still loads without error; the result reports the exposure and leaves
    // the decision to the caller.
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(file.mode, c.mode);
    EXPECT_EQ(file.readable_beyond_owner, c.beyond_owner);
  }
}

TEST_F(LoadHandshakeKeyFileTest, RefusesFilesThatCannotServeAndLeavesNoKey) {
  const std::string missing = dir_.Path("missing");
  const std::string fifo = dir_.Path("fifo");
  // Nothing ever opens this FIFO for writing, so a loader that opened it in blocking mode would
  // hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string path;
    std::string err;
  } cases[] = {
      {"empty", Write("empty", ""),
       "handshake key file \"" + dir_.path() +
           "/empty\" holds 0 bytes; a handshake key has 1 to 256"},
      {"a newline only", Write("newline", "\n"),
       "handshake key file \"" + dir_.path() +
           "/newline\" holds 0 bytes; a handshake key has 1 to 256"},
      {"too long", Write("long", std::string(257, 'q') + "\n"),
       "handshake key file \"" + dir_.path() +
           "/long\" holds 257 bytes; a handshake key has 1 to 256"},
      {"far too long", Write("huge", std::string(100000, 'q')),
       "handshake key file \"" + dir_.path() +
           "/huge\" holds more than 4095 bytes; a handshake key has 1 to 256"},
      {"missing", missing, "handshake key file \"" + missing + "\": no such file or directory"},
      {"a directory", dir_.path(),
       "handshake key file \"" + dir_.path() + "\" is not a regular file"},
      // Opened without waiting for a writer, then refused.
      {"a FIFO", fifo, "handshake key file \"" + fifo + "\" is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetHandshakeKey("left from before");
    const auto [file, err] = LoadHandshakeKeyFile(c.path);
    EXPECT_EQ(err.Message(), c.err);
    // Even a file refused only for its size leaves no key behind. The schedule check that follows
    // then compares two refusals of the empty key.
    EXPECT_EQ(HandshakeKey(), "");
    ExpectScheduleFollowsTheKey();
  }
}

}  // namespace
}  // namespace proxy
