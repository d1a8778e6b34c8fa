/*
 * Checks the GA codec against packets built by separate test helpers and against literal bytes.
 * Encoder tests wrap the pairs in a full packet and compare all of it; decoder tests build a
 * packet, strip its outer header and decode the rest. Tags and packet types are written as plain
 * numbers in the expectations, so a changed constant in the codec shows up as a failure.
 */
#include "tlv/ga_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/buffer.h"
#include "base/testing/bytes.h"
#include "tlv/testing/tlv_bytes.h"
#include "tlv/tlv_packet.h"

namespace tlv {
namespace {

using base::testutil::Hex;
using testutil::TextBytes;
using testutil::TlvElement;
using testutil::TlvPacket;
using testutil::U32Bytes;

// Returns a copy of the bytes, since the buffer ends with this function.
std::vector<uint8_t> Packet(uint16_t type, std::span<const KvPair> pairs) {
  base::Buffer out;
  EXPECT_FALSE(EncodeTlvPacket(out, type, pairs));
  const auto bytes = out.Bytes();
  return {bytes.begin(), bytes.end()};
}

// Drops the packet's own type and length, leaving the elements the decoders take. The result is a
// view, so the packet must be a named variable that outlives it, and must hold at least a header.
std::span<const uint8_t> Body(const std::vector<uint8_t>& packet) {
  return std::span<const uint8_t>(packet).subspan(TLVTLLength);
}

TEST(GARequestCodec, EncodesTheThreeTextsInTheDialersOrder) {
  const std::string session = "6f1c2a9e-0b7d-4c55-9a0e-3d2f1b8c7e64";
  const auto pairs = EncodeGARequest(session, "0;b:1;c:2", "c:2");
  EXPECT_EQ(Packet(AddrPackTagV2, pairs), TlvPacket(25, {{11, TextBytes(session)},
                                                         {10, TextBytes("0;b:1;c:2")},
                                                         {4, TextBytes("c:2")}}));
  // Len is a field separate from Value, so its agreement with the real size is checked by itself.
  for (const KvPair& p : pairs) EXPECT_EQ(p.Len, static_cast<int64_t>(p.Value.size()));
}

TEST(GARequestCodec, DecodesOnlyABodyOfExactlyTheThreeElements) {
  const TlvElement session{11, TextBytes("s-1")}, hops{10, TextBytes("0;b:1")},
      dst{4, TextBytes("c:2")};
  struct Case {
    const char* name;
    std::vector<TlvElement> elements;
    const char* err;  // nullptr: decodes
  };
  // Each refused row that lacks an element lacks just one, so the expected message identifies
  // which check fired. Reordered and empty elements must pass: only presence and count matter.
  const Case cases[] = {
      {"in the dialer's order", {session, hops, dst}, nullptr},
      {"in another order", {dst, session, hops}, nullptr},
      {"empty values are still elements", {{11, {}}, {10, {}}, {4, {}}}, nullptr},
      {"no session id", {hops, dst}, "request lacks the session id"},
      {"no next hops", {session, dst}, "request lacks the next hops"},
      {"no destination", {session, hops}, "request lacks the destination"},
      {"an element besides",
       {session, hops, dst, {99, {}}},
       "request holds elements besides the three expected"},
      // A second destination would otherwise replace the first unseen.
      {"an element twice",
       {session, hops, {4, TextBytes("evil:1")}, dst},
       "request holds elements besides the three expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> packet = TlvPacket(25, c.elements);
    const auto [view, err] = DecodeGARequest(Body(packet));
    if (c.err != nullptr) {
      EXPECT_EQ(err.Message(), c.err);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    // Among the rows that decode, values are either all empty or all the usual texts, so the first
    // element tells which to expect, whatever its tag.
    const bool empty = c.elements[0].value.empty();
    EXPECT_EQ(view.Session, empty ? "" : "s-1");
    EXPECT_EQ(view.NexthopsVal, empty ? "" : "0;b:1");
    EXPECT_EQ(view.DstAddr, empty ? "" : "c:2");
  }
}

// An empty body is reported by the parser, not as a missing session id. In the second body, 00 0b
// is tag 11 and 00 00 00 05 a length of 5, but only the byte 61 follows, hence remaining:1.
TEST(GARequestCodec, FramingErrorsComeFromTheBodyParser) {
  EXPECT_EQ(DecodeGARequest({}).err.Message(), "buf is null or empty");
  EXPECT_EQ(DecodeGARequest(Hex("00 0b 00 00 00 05 61")).err.Message(),
            "invalid tlv format, pos:0, tag:11, length:5, remaining:1");
}

// The header's length 0x17 is 23: three element headers of 6 bytes, plus 1 byte of result code, 4
// of error code and an empty message. The temporary GARespElements lives until Packet returns, so
// its pairs are still valid while they are encoded.
TEST(GARespCodec, EncodesTheNodesAnswer) {
  // The success answer, byte for byte.
  EXPECT_EQ(Packet(TypeGAResp, GARespElements(0, 0, "").Pairs()),
            Hex("00 80 00 00 00 17 00 81 00 00 00 01 00 00 82 00 00 00 04 00 00 00 00 00 83 00 00 "
                "00 00"));
  // The four bytes of the error code all differ, so a wrong byte order would show.
  EXPECT_EQ(Packet(TypeGAResp, GARespElements(1, 0x01020305, "no").Pairs()),
            TlvPacket(128, {{129, {1}}, {130, Hex("01 02 03 05")}, {131, TextBytes("no")}}));
}

TEST(GARespCodec, DecodesInTheOrderAReaderMustCheck) {
  using Problem = GARespFields::Problem;
  struct Case {
    const char* name;
    std::vector<TlvElement> elements;
    Problem problem;
    size_t bad_length;
    std::optional<uint8_t> code;
    std::optional<uint32_t> errCode;
    std::optional<std::string> errMsg;
  };
  // The row with a 0-byte result code also carries a 2-byte error code, and must report the result
  // code's length 0, which proves that check comes first. The last row keeps code 1, since the
  // result code was accepted before the error code failed.
  const Case cases[] = {
      {"all three",
       {{129, {1}}, {130, U32Bytes(7)}, {131, TextBytes("M")}},
       Problem::kNone,
       0,
       1,
       7,
       "M"},
      {"other tags are ignored",
       {{7, {9}}, {129, {0}}, {130, U32Bytes(0)}},
       Problem::kNone,
       0,
       0,
       0,
       std::nullopt},
      {"no error code", {{129, {0}}, {131, {}}}, Problem::kNone, 0, 0, std::nullopt, ""},
      {"no result code",
       {{130, U32Bytes(0)}},
       Problem::kNoCode,
       0,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"result code of 0 bytes",
       {{129, {}}, {130, {0, 0}}},
       Problem::kCodeLength,
       0,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"error code of 2 bytes",
       {{129, {1}}, {130, {0, 0}}},
       Problem::kErrCodeLength,
       2,
       1,
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> packet = TlvPacket(128, c.elements);
    auto [map, err] = ParseTlvMessage(Body(packet));
    // Framing must succeed here, so that the problem compared below comes from DecodeGAResp alone.
    ASSERT_FALSE(err);
    const GARespFields f = DecodeGAResp(map);
    EXPECT_EQ(f.problem, c.problem);
    EXPECT_EQ(f.bad_length, c.bad_length);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.errCode, c.errCode);
    // Stops the test on a mismatch, because the text comparison below dereferences f.errMsg
    // whenever a message is expected.
    ASSERT_EQ(f.errMsg.has_value(), c.errMsg.has_value());
    if (c.errMsg) {
      EXPECT_EQ(base::testutil::Text(*f.errMsg), *c.errMsg);
    }
  }
  // Uses a map built directly, since the parser refuses an empty body and no packet in the table
  // could lead to this case.
  EXPECT_EQ(DecodeGAResp(TlvMap()).problem, Problem::kEmpty);
}

}  // namespace
}  // namespace tlv
