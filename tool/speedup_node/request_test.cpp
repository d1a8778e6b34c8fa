/*
 * Pins down what a request body may contain, from the single text checks up to the whole parse.
 * The tables for IsUuidText, CheckHostPort and ParseNexthops set the accepted forms beside near
 * misses; ParseRequest is then given bodies with one fault at a time, to see that the error names
 * the right part. The last test covers how client text is shortened for the log, both as a string
 * and through the formatter. Body supplies the encoded elements without their packet header.
 */
#include "tool/speedup_node/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tlv/testing/tlv_bytes.h"
#include "tlv/tlv.h"

namespace speedup_node {
namespace {

using tlv::testutil::TextBytes;
using tlv::testutil::TlvPacket;

constexpr const char* kUuid = "123e4567-e89b-42d3-a456-426614174000";

std::vector<uint8_t> Body(const std::string& session, const std::string& nexthop,
                          const std::string& dst) {
  std::vector<uint8_t> packet =
      TlvPacket(tlv::AddrPackTagV2, {{tlv::AddrSessionId, TextBytes(session)},
                                     {tlv::AddrNexthop, TextBytes(nexthop)},
                                     {tlv::AddrDomain, TextBytes(dst)}});
  // ParseRequest takes the body alone, so the packet's 6-byte type and length are cut off.
  return std::vector<uint8_t>(packet.begin() + 6, packet.end());
}

TEST(IsUuidText, TakesOnlyTheEightFourFourFourTwelveHexForm) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The accepted form is 36 characters with dashes at offsets 8, 13, 18 and 23 and hex digits of
  // either case elsewhere. The all-zero text passes, so no digit has to hold a particular value.
  // The braced text is also 36 long with its dashes in place, and fails only on the braces.
  const Case cases[] = {
      {kUuid, true},
      {"123E4567-E89B-42D3-A456-426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"123e4567-e89b-42d3-a456-42661417400", false},    // 35
      {"123e4567-e89b-42d3-a456-4266141740000", false},  // 37
      {"123e4567e-89b-42d3-a456-426614174000", false},   // dash moved
      {"123e4567-e89b-42d3-a456-42661417400g", false},   // not hex
      {"123e4567+e89b+42d3+a456+426614174000", false},
      {"{23e4567-e89b-42d3-a456-42661417400}", false},
      {std::string(36, '-'), false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsUuidText(c.text), c.ok) << c.text;
  }
}

TEST(CheckHostPort, TakesHostsThatResolveAsWrittenOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The text with a NUL is built with its length, 17, because the literal alone would end at the
  // NUL and lose the port. The bounds are tested on both sides: 65535 and 65536 for the port, 253
  // and 254 characters for the host.
  const Case cases[] = {
      {"127.0.0.1:80", true},
      {"[::1]:80", true},
      {"[::ffff:127.0.0.1]:8080", true},
      {"[fe80::1%lo]:80", true},
      {"[fe80::1%2]:80", true},
      {"[fe80::1%lo;x]:80", false},  // a zone is a name, nothing else
      {"[fe80::1%]:80", false},
      {"localhost:8080", true},
      {"exit-node_2.example.com:10300", true},
      {"127.0.0.1:08080", true},  // the port's value is what counts
      {":8080", true},            // this machine: refused later by the policy
      {"127.0.0.1:65535", true},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:0", false},
      {"127.0.0.1:", false},
      {"127.0.0.1", false},
      {"127.0.0.1:http", false},
      {std::string("127.0.0.1\0evil:80", 17), false},
      {"local host:80", false},
      {"host\n:80", false},
      {"[::1:80", false},
      {"a:b:80", false},
      {std::string(253, 'a') + ":80", true},
      {std::string(254, 'a') + ":80", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // CheckHostPort returns an error, so its negation means the text was accepted.
    EXPECT_EQ(!CheckHostPort(c.text), c.ok) << c.text;
  }
}

TEST(ParseNexthops, AcceptsOnlyZeroFollowedByOneToEightHops) {
  struct Case {
    std::string value;
    std::vector<std::string> hops;  // empty: an error
  };
  // Eight hops pass and nine fail. An empty hop is an error wherever it stands, so a trailing
  // semicolon is refused too.
  const Case cases[] = {
      {"0;a:1", {"a:1"}},
      {"0;a:1;b:2", {"a:1", "b:2"}},
      {"0;[::1]:80;b:2", {"[::1]:80", "b:2"}},
      {"0;h:1;h:2;h:3;h:4;h:5;h:6;h:7;h:8",
       {"h:1", "h:2", "h:3", "h:4", "h:5", "h:6", "h:7", "h:8"}},
      {"0;h:1;h:2;h:3;h:4;h:5;h:6;h:7;h:8;h:9", {}},
      {"0;1;2", {}},  // hops are host:port
      {"0;", {}},
      {"0;a:1;", {}},
      {"0;;a:1", {}},
      {"1;a:1", {}},
      {"a:1", {}},
      {"0", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto [hops, err] = ParseNexthops(c.value);
    EXPECT_EQ(static_cast<bool>(err), c.hops.empty());
    // Also holds for the refused values: a list that fails partway, such as "0;a:1;", has to come
    // back empty and not with the hops read so far.
    EXPECT_EQ(hops, c.hops);
  }
}

TEST(ParseRequest, KeepsTheProbesShapeAndSaysWhatElseIsWrong) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    std::string error_part;  // empty: accepted
  };
  const std::vector<uint8_t> good = Body(kUuid, "0;exit:10300;target:80", "target:80");
  std::vector<uint8_t> extra = good;
  const std::vector<uint8_t> more = Body(kUuid, "0;x:1", "x:1");
  // Body puts the session element first: 6 bytes of type and length, then the 36 characters of
  // kUuid. These 42 bytes make a valid fourth element, so only the repetition is at fault.
  extra.insert(extra.end(), more.begin(), more.begin() + 6 + 36);  // the session element again
  const Case cases[] = {
      {"the probe's request", good, ""},
      {"session id", Body("s1", "0;a:1", "a:1"), "is no UUID"},
      {"next hops", Body(kUuid, "a:1", "a:1"), "do not begin"},
      {"bad hop", Body(kUuid, "0;a", "a:1"), "next hop"},
      {"destination", Body(kUuid, "0;a:1", "a"), "destination"},
      {"an element twice", extra, "besides the three"},
      {"empty body", {}, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [request, err] = ParseRequest(c.body);
    if (c.error_part.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(request.session, kUuid);
      // The leading 0 is not kept as a hop, while the destination remains the last one.
      EXPECT_EQ(request.hops, (std::vector<std::string>{"exit:10300", "target:80"}));
      EXPECT_EQ(request.dst, "target:80");
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.error_part), std::string::npos) << err.Message();
    }
  }
}

TEST(LogLabel, ShortensLongClientTextAndFormatsTheSameAsALabel) {
  struct Case {
    std::string text;
    std::string label;
  };
  // Two bytes over the 96 that are kept; the label's suffix gives the full length, 98, not the
  // number cut off.
  const std::string long_text = std::string(96, 'a') + "bc";
  const Case cases[] = {
      {"", ""},
      {"example.org:443", "example.org:443"},
      {std::string(96, 'a'), std::string(96, 'a')},
      {long_text, std::string(96, 'a') + "...(98 bytes)"},
      {"tab\there\n", "tab\there\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LogLabel(c.text), c.label);
    EXPECT_EQ(base::Sprintf("[%v]", Label{c.text}), "[" + c.label + "]");
    // Quoting a Label has to equal quoting the finished label, so the text is shortened first and
    // the suffix ends up inside the quotes.
    EXPECT_EQ(base::Sprintf("%q", Label{c.text}), base::Sprintf("%q", c.label));
  }
}

}  // namespace
}  // namespace speedup_node
