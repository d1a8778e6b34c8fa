#include "L1_proxy/pkg/proxy/handshake_key.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace proxy {
namespace {

// The variable is the process's own: the fixture puts back what was there.
class LoadHandshakeKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv(kHandshakeKeyVariable)) saved_ = value;
  }
  void TearDown() override {
    SetVariable(saved_);
    SetHandshakeKey("");
  }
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
    SetHandshakeKey("left from before");
    const base::Error err = LoadHandshakeKey();
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(err.Is(ErrHandshakeKeyUnset), !c.value.has_value());
    // Set also when it cannot serve, so the handshakes report the cipher's
    // own error.
    EXPECT_EQ(HandshakeKey(), c.value.value_or(""));
  }
}

}  // namespace
}  // namespace proxy
