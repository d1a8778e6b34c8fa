/*
 * Checks the in-memory half of the packet code: parsing a body into a map, decoding a header,
 * summing pair lengths and encoding elements. No connection is involved; inputs are byte vectors
 * that outlive the maps parsed from them, because the map values are views. Malformed input is
 * checked by exact error text, including positions, and wrong declared lengths by the captured
 * alarm lines.
 */
#include "tlv/tlv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/bytes.h"
#include "base/testing/log_capture.h"
#include "tlv/testing/tlv_bytes.h"

namespace tlv {
namespace {

using base::testutil::Bytes;
using base::testutil::Concat;
using base::testutil::Hex;
using testutil::TlvHeader;

std::vector<uint8_t> Value(std::span<const uint8_t> v) {
  return {v.begin(), v.end()};
}

TEST(ParseTlvMessage, ReportsEachMalformedBodyWithItsPosition) {
  // Positions count from the start of the body, and remaining counts the bytes after the element's
  // header. In the case of the second element overrunning, the first takes 6 + 2 = 8 bytes, so the
  // second starts at 8 and has 2 bytes left for a declared 3. A tail shorter than a header has no
  // tag to report, so its message gives the body length instead.
  const struct {
    const char* name;
    std::vector<uint8_t> body;
    std::string err;
  } cases[] = {
      {"empty", {}, "buf is null or empty"},
      {"one byte", Hex("00"), "buf tlv too short, bufLen:1"},
      {"five bytes", Hex("00 81 00 00 00"), "buf tlv too short, bufLen:5"},
      {"value past the end", Hex("00 81 00 00 00 02 00"),
       "invalid tlv format, pos:0, tag:129, length:2, remaining:1"},
      {"one stray byte after an element", Concat({TlvHeader(129, 1), Hex("00"), Hex("aa")}),
       "invalid tlv format, pos:7, bufLen:8"},
      {"five stray bytes after an element", Concat({TlvHeader(129, 0), Hex("01 02 03 04 05")}),
       "invalid tlv format, pos:6, bufLen:11"},
      {"second element overruns",
       Concat({TlvHeader(7, 2), Bytes("ab"), TlvHeader(9, 3), Bytes("xy")}),
       "invalid tlv format, pos:8, tag:9, length:3, remaining:2"},
      // Lengths near 2^32 must not wrap around in the bounds check.
      {"length 2^32-1", Concat({TlvHeader(10, 0), TlvHeader(11, 0xFFFFFFFF)}),
       "invalid tlv format, pos:6, tag:11, length:4294967295, remaining:0"},
      {"length 2^32-6", Concat({TlvHeader(12, 0xFFFFFFFA), Bytes("abcdef")}),
       "invalid tlv format, pos:0, tag:12, length:4294967290, remaining:6"},
  };
  // The last case is the sharpest for wraparound: 6 + 4294967290 is 0 in 32 bits, which would pass
  // for an end inside the body.
  for (const auto& c : cases) {
    auto [map, err] = ParseTlvMessage(c.body);
    EXPECT_EQ(err.Message(), c.err) << c.name;
  }
}

TEST(ParseTlvMessage, EmptyValueIsAnElement) {
  const std::vector<uint8_t> body = Hex("00 81 00 00 00 00");
  auto [map, err] = ParseTlvMessage(body);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(map.size(), 1u);
  // Find tells a present but empty value, a non-null pointer to an empty view, from a missing tag,
  // which is null.
  const auto* v = map.Find(129);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->empty());
}

TEST(ParseTlvMessage, LastDuplicateWinsAndValuesAreViewsIntoTheBody) {
  const std::vector<uint8_t> body = Concat(
      {TlvHeader(5, 1), Bytes("a"), TlvHeader(3, 3), Bytes("xyz"), TlvHeader(5, 2), Bytes("bc")});
  auto [map, err] = ParseTlvMessage(body);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(map.size(), 2u);
  ASSERT_NE(map.Find(5), nullptr);
  EXPECT_EQ(Value(*map.Find(5)), Bytes("bc"));
  // The first two elements take 7 and 9 bytes and the third has a 6-byte header, so the winning
  // value starts at 7 + 9 + 6 = 22.
  EXPECT_EQ(map.Find(5)->data(), body.data() + 22);  // no copy
  EXPECT_EQ(map.Find(4), nullptr);

  // Iteration goes by ascending tag, not by arrival: tag 5 came first in the body.
  std::vector<uint16_t> order;
  for (const auto& [tag, value] : map) order.push_back(tag);
  EXPECT_EQ(order, (std::vector<uint16_t>{3, 5}));
  EXPECT_EQ(base::Sprintf("%+v", map), "map[3:[120 121 122] 5:[98 99]]");
}

TEST(DecodeHeaderTypeLength, ReadsBigEndianFieldsOfExactlySixBytes) {
  // Both fields have their top bit set, so sign extension would show as well as swapped bytes.
  const auto [h, err] = DecodeHeaderTypeLength(Hex("ff fe 80 00 00 01"));
  EXPECT_FALSE(err);
  EXPECT_EQ(h.type, 0xfffe);
  EXPECT_EQ(h.length, 0x80000001u);

  // Empty, one byte short and one byte long. A refused header must leave the value zeroed, not
  // half decoded.
  for (size_t size : {0u, 5u, 7u}) {
    const base::Result<PacketHeader> bad = DecodeHeaderTypeLength(std::vector<uint8_t>(size, 0xff));
    EXPECT_EQ(bad.err.Message(), base::Sprintf("invalid tlv type-length header size: %d", size));
    EXPECT_EQ(bad.value.type, 0);
    EXPECT_EQ(bad.value.length, 0u);
  }
}

TEST(GetTlvPairsLen, CountsRealValueLengthsAndAlarmsOnDeclaredMismatch) {
  const std::vector<uint8_t> abc = Bytes("abc"), de = Bytes("de");
  // The result includes 6 header bytes per pair: (6 + 3) + (6 + 2) = 17. The alarm compares value
  // bytes alone, real sum first, so 5--7 means 5 real and 7 declared, and 3---1 is 3 against -1.
  const struct {
    std::vector<KvPair> pairs;
    int64_t want;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, 0, {}},
      {{{1, 3, abc}, {2, 2, de}}, 17, {}},
      {{{1, 3, abc}, {2, 0, {}}}, 15, {}},
      {{{1, 5, abc}, {2, 2, de}},
       17,
       {base::testutil::LogCapture::Alarm("[vorrel] getTlvPairsLen error:5--7")}},
      {{{1, -1, abc}},
       9,
       {base::testutil::LogCapture::Alarm("[vorrel] getTlvPairsLen error:3---1")}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps an earlier alarm out of the next comparison.
    base::testutil::LogCapture log;
    EXPECT_EQ(getTlvPairsLen(c.pairs), c.want);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

TEST(EncodeBytes, AppendsTagLengthValue) {
  base::Buffer buf;
  ASSERT_FALSE(EncodeBytes(buf, 0x0102, Bytes("abc")));
  // The second call must append after the first element; an empty value still writes its full
  // header.
  ASSERT_FALSE(EncodeBytes(buf, 0xffff, {}));
  EXPECT_EQ(Value(buf.Bytes()), Hex("01 02 00 00 00 03 61 62 63 ff ff 00 00 00 00"));
}

TEST(TlvErrors, HaveTheirTextsAndDistinctIdentities) {
  EXPECT_EQ(TlvErrWriteShort.Message(), "tlv write short");
  EXPECT_EQ(TlvErrorRespEmpty.Message(), "tlv_response_empty");
  EXPECT_EQ(TlvErrorRespCodeInvalid.Message(), "tlv_response_code_invalid_len");
  EXPECT_EQ(TlvErrorRespErrCodeInvalid.Message(), "tlv_response_errcode_invalid_len");
  // Is compares identity, not text: a new error with the same message is a different error.
  EXPECT_FALSE(base::Error::New("tlv_response_code_invalid_len").Is(TlvErrorRespCodeInvalid));
  EXPECT_FALSE(TlvErrorRespCodeInvalid.Is(TlvErrorRespErrCodeInvalid));
}

}  // namespace
}  // namespace tlv
