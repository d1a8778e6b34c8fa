/*
 * Table tests for the two text parsers, with inputs that sit on the edges of what counts as a
 * literal or a valid split. Accepted literals are rendered back to text, so one row checks parsing
 * and formatting together. Rejected splits are compared by their full error message, which pins
 * the wording as well as the refusal.
 */
#include "base/address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace base {
namespace {

// What a check on an address sees must be what a dial would reach: text
// after a NUL or in a zone cannot pass as part of a literal.
TEST(ParseIpLiteralTest, Cases) {
  // The row with a NUL passes its length, 11, explicitly: nine characters of address, the NUL and
  // the 'x'. Built from a plain C string it would end at the NUL and become a valid literal.
  const struct {
    std::string host;
    const char* rendered;  // nullptr: no literal
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:80"},
      {"::1", "[::1]:80"},
      {"::ffff:127.0.0.1", "127.0.0.1:80"},
      {"fe80::1%lo", "[fe80::1%lo]:80"},
      {std::string("127.0.0.1\0x", 11), nullptr},
      {"fe80::1%lo;x", nullptr},
      {"fe80::1%", nullptr},
      {"127.0.0.1:80", nullptr},
      {"localhost", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::optional<SockAddr> addr = ParseIpLiteral(c.host, 80);
    EXPECT_EQ(addr.has_value(), c.rendered != nullptr);
    // EXPECT_EQ carries on after a mismatch, so both sides are tested again before either is used.
    if (addr && c.rendered != nullptr) {
      EXPECT_EQ(addr->ToNetAddr().String(), c.rendered);
    }
  }
}

TEST(SplitHostPortTest, Cases) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:10300", "::1", "10300", ""},
      {"node.example:0", "node.example", "0", ""},
      {":80", "", "80", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]:80:1", "", "", "address [::1]:80:1: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    const auto [parts, err] = SplitHostPort(c.in);
    EXPECT_EQ(err.Message(), c.err) << c.in;
    // An empty err means the split must succeed; the parts are compared only then.
    if (c.err.empty()) {
      EXPECT_EQ(parts.host, c.host) << c.in;
      EXPECT_EQ(parts.port, c.port) << c.in;
    }
  }
}

}  // namespace
}  // namespace base
