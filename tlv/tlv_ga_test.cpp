/*
 * Checks the GA request's exact bytes and the way an answer is read, decoded, logged and judged.
 * Scripted connections feed raw wire bytes to GAResp::Read, so most response tests run through
 * packet framing, the tag map and Decode together. Expected values are written out by hand, and
 * the captured log lines are compared as well, since an error's text and its log line are produced
 * in different places.
 */
#include "tlv/tlv_ga.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/testing/bytes.h"
#include "base/testing/log_capture.h"
#include "base/testing/script_conn.h"
#include "tlv/testing/tlv_bytes.h"
#include "tlv/tlv_pool.h"

namespace tlv {
namespace {

using base::testutil::Bytes;
using base::testutil::Concat;
using base::testutil::Hex;
using base::testutil::LogCapture;
using testutil::kOkResponse;
using testutil::TlvHeader;

TEST(GAReq, WireLayout) {
  // In the first case the body is three 6-byte headers plus 2 + 2 + 3 value bytes, 25 or 0x19. The
  // initialisers follow the struct, with DstAddr second, while the wire carries it last. Index 9
  // and "ignored" must leave no trace in the bytes. An empty request still sends its three
  // headers, 18 or 0x12 bytes.
  const struct {
    GAReq req;
    std::vector<uint8_t> want;
  } cases[] = {
      {{"ab", "h:1", "0;", 9, {"ignored"}},
       Hex("00 19 00 00 00 19"
           " 00 0b 00 00 00 02 61 62"
           " 00 0a 00 00 00 02 30 3b"
           " 00 04 00 00 00 03 68 3a 31")},
      {{}, Hex("00 19 00 00 00 12 00 0b 00 00 00 00 00 0a 00 00 00 00 00 04 00 00 00 00")},
      {{"123e4567-e89b-42d3-a456-426614174000",
        "10.0.0.3:80",
        "0;10.0.0.2:9000;10.0.0.3:80",
        0,
        {}},
       Concat({TlvHeader(25, 18 + 36 + 27 + 11), TlvHeader(11, 36),
               Bytes("123e4567-e89b-42d3-a456-426614174000"), TlvHeader(10, 27),
               Bytes("0;10.0.0.2:9000;10.0.0.3:80"), TlvHeader(4, 11), Bytes("10.0.0.3:80")})},
  };
  for (const auto& c : cases) {
    LogCapture log;
    base::testutil::ScriptConn conn;
    const base::IoResult r = c.req.Write(conn);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, c.want.size());
    // A single write call shows that header and elements left together, which the byte comparison
    // alone would not prove.
    ASSERT_EQ(conn.WriteCalls().size(), 1u);
    EXPECT_EQ(Bytes(conn.WriteCalls()[0]), c.want);
    EXPECT_TRUE(log.lines().empty());  // declared lengths agree with the values
  }
}

TEST(GAResp, ReadsTheOkResponse) {
  base::testutil::ScriptConn conn(kOkResponse);
  LogCapture log;
  GAResp resp;
  resp.ErrMsg = "stale";  // a present, empty message element replaces it
  EXPECT_FALSE(resp.Read(conn));
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(resp.ErrCode, 0u);
  EXPECT_EQ(resp.ErrMsg, "");
  EXPECT_FALSE(resp.CheckReply());
  // This also expects TakePacket's trace line to stay out of the captured output.
  EXPECT_TRUE(log.lines().empty());
}

// Each case reads one response body through Read, so the lines include
// Read's own "Decode failed" line.
TEST(GAResp, DecodeResultsAndLogLines) {
  // Marks a case without an expected identity: it tests as false, so the check moves on to
  // errText, and an empty errText then means that Read has to succeed.
  const base::Error kNone;
  struct Case {
    const char* name;
    std::string session;
    std::vector<uint8_t> body;
    base::Error err;      // identity, when set
    std::string errText;  // text, when set
    uint8_t code;
    uint32_t errCode;
    std::string errMsg;
    std::vector<std::string> lines;
  };
  // An expected 9, 8 or "old" means the field kept its starting value. The short error code case
  // has Code 1 next to an untouched 8 and "old", because the code is stored before the failure. In
  // the last case tag 130 comes twice, and the later 01 02 03 04 replaces ff ff ff ff. The
  // tlvMapLen in the lines counts distinct tags.
  const Case cases[] = {
      {"empty code element",
       "s1",
       Hex("00 81 00 00 00 00"),
       TlvErrorRespCodeInvalid,
       "",
       9,
       8,
       "old",
       {LogCapture::Alarm("[s1] TypeGARespCode failed, len:0"),
        LogCapture::Error("[s1][GAResp] Decode failed, tlvMapLen:1, "
                          "err:tlv_response_code_invalid_len")}},
      {"two-byte code element",
       "s1",
       Concat({TlvHeader(129, 2), Hex("00 01"), TlvHeader(130, 4), Hex("00000001")}),
       TlvErrorRespCodeInvalid,
       "",
       9,
       8,
       "old",
       {LogCapture::Alarm("[s1] TypeGARespCode failed, len:2"),
        LogCapture::Error("[s1][GAResp] Decode failed, tlvMapLen:2, "
                          "err:tlv_response_code_invalid_len")}},
      {"no code element",
       "s2",
       Concat({TlvHeader(131, 1), Bytes("x")}),
       kNone,
       "[s2] no TypeGARespCode tlv pair",
       9,
       8,
       "old",
       {LogCapture::Error(
           "[s2][GAResp] Decode failed, tlvMapLen:1, err:[s2] no TypeGARespCode tlv pair")}},
      {"short error code keeps the code",
       "s3",
       Concat({TlvHeader(129, 1), Hex("01"), TlvHeader(130, 2), Hex("00 05"), TlvHeader(131, 1),
               Bytes("m")}),
       TlvErrorRespErrCodeInvalid,
       "",
       1,
       8,
       "old",
       {LogCapture::Alarm("[s3] TypeGARespErrCode failed, len:2"),
        LogCapture::Error("[s3][GAResp] Decode failed, tlvMapLen:3, "
                          "err:tlv_response_errcode_invalid_len")}},
      {"no error code: kept, plain error line",
       "",
       Concat({TlvHeader(129, 1), Hex("00"), TlvHeader(131, 2), Bytes("hi")}),
       kNone,
       "",
       0,
       8,
       "hi",
       {LogCapture::Error("[] no TypeGARespErrCode tlv pair, ok:false")}},
      {"no message: kept",
       "s4",
       Concat({TlvHeader(129, 1), Hex("01"), TlvHeader(130, 4), Hex("00 00 00 03")}),
       kNone,
       "",
       1,
       3,
       "old",
       {}},
      {"big-endian error code, unknown tags ignored, duplicates last",
       "s5",
       Concat({TlvHeader(7, 3), Bytes("zzz"), TlvHeader(130, 4), Hex("ff ff ff ff"),
               TlvHeader(129, 1), Hex("02"), TlvHeader(130, 4), Hex("01 02 03 04"),
               TlvHeader(131, 3), Bytes("bad"), TlvHeader(200, 0)}),
       kNone,
       "",
       2,
       0x01020304,
       "bad",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The header states the body's real size, so framing passes and what a case shows comes from
    // decoding.
    base::testutil::ScriptConn conn(
        Concat({TlvHeader(TypeGAResp, static_cast<uint32_t>(c.body.size())), c.body}));
    LogCapture log;
    // The starting 9, 8 and "old" occur in none of the bodies, so a kept field cannot be mistaken
    // for a decoded one.
    GAResp resp{9, 8, "old", c.session};
    const base::Error err = resp.Read(conn);
    if (c.err) {
      EXPECT_TRUE(err.Is(c.err)) << err.Message();
    } else if (!c.errText.empty()) {
      EXPECT_EQ(err.Message(), c.errText);
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    // The fields are checked after errors too, as a failed Decode may already have changed Code.
    EXPECT_EQ(resp.Code, c.code);
    EXPECT_EQ(resp.ErrCode, c.errCode);
    EXPECT_EQ(resp.ErrMsg, c.errMsg);
    EXPECT_EQ(resp.Session, c.session);
    // Order counts: the alarm line from Decode comes before the error line from TakePacket.
    EXPECT_EQ(log.lines(), c.lines);
  }
}

TEST(GAResp, DecodeOfAnEmptyMap) {
  // Decode is called directly because Read cannot get here with an empty map: ParseTlvMessage
  // already refuses an empty body.
  GAResp resp;
  EXPECT_EQ(resp.Decode(TlvMap()).Message(), "empty tlv pair");
}

TEST(GAResp, ReadErrorsPassThroughWithoutLogLines) {
  // The wires fail at successive stages: no bytes at all, half a header, a wrong type, an empty
  // body and a length one above the 8192-byte buffer. The last wire has no body bytes, so getting
  // the length error instead of an EOF shows that the check comes before the body is read.
  const struct {
    std::vector<uint8_t> wire;
    std::string err;
  } cases[] = {
      {{}, "EOF"},
      {Hex("00 80 00"), "unexpected EOF"},
      {Concat({TlvHeader(25, 6), TlvHeader(129, 0)}),
       "ReadTlvPacket unknown tlvType:25 not expected 128"},
      {TlvHeader(128, 0), "buf is null or empty"},
      {TlvHeader(128, 8193), "ReadTlvPacket len:8193 exceed buffer size: 8192"},
  };
  for (const auto& c : cases) {
    base::testutil::ScriptConn conn(c.wire);
    LogCapture log;
    GAResp resp;
    EXPECT_EQ(resp.Read(conn).Message(), c.err);
    EXPECT_TRUE(log.lines().empty()) << c.err;
  }
}

// Read borrows one pooled read buffer and gives it back, also on error.
TEST(GAResp, ReadReturnsItsBufferToThePool) {
  // The first wire is read to the end, while the second breaks off after two of the six header
  // bytes.
  for (const std::vector<uint8_t>& wire : {kOkResponse, Hex("00 80")}) {
    // Taking a buffer and returning it at once puts a known one in the pool for Read to borrow.
    // The test relies on Get handing out the buffer that was put back last. `address` is only
    // compared, never followed, once ownership has gone back.
    std::unique_ptr<TlvReadBuffer> mine = tlvBufPool.Get();
    const TlvReadBuffer* address = mine.get();
    tlvBufPool.Put(std::move(mine));
    base::testutil::ScriptConn conn(wire);
    GAResp resp;
    (void)resp.Read(conn);
    std::unique_ptr<TlvReadBuffer> again = tlvBufPool.Get();
    EXPECT_EQ(again.get(), address);
    tlvBufPool.Put(std::move(again));
  }
}

TEST(GAResp, CheckReply) {
  // Initialisers are Code, ErrCode, ErrMsg and Session. The second case has an error code and a
  // message but Code 0, so it is a success. The last takes both numbers to their limits and
  // expects Code as the number 255, not as a character.
  const struct {
    GAResp resp;
    std::string want;  // empty: no error
  } cases[] = {
      {{0, 0, "", ""}, ""},
      {{0, 5, "blacklist", "s"}, ""},
      {{1, 3, "", ""}, "-code:1-3"},
      {{1, 7, "M", ""}, "M-code:1-7"},
      {{255, 4294967295u, "no route", "s"}, "no route-code:255-4294967295"},
  };
  for (const auto& c : cases) {
    const base::Error err = c.resp.CheckReply();
    // An empty `want` cannot hide a failure text, since CheckReply's errors contain at least
    // "-code:".
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace tlv
