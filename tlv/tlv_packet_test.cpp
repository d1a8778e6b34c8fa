/*
 * Runs SendTlvPacket and ReadTlvPacket against a scripted connection that records write calls and
 * serves queued bytes, so the tests can check both what goes on the wire and what stays unread.
 * The send tests cover length calculation, the single write and the return of the pooled buffer.
 * The read tests share a fixture whose buffer backs the parsed map, and they check where a refused
 * or broken packet stops consuming input. Expected byte strings are built from headers of a 2-byte
 * type and a 4-byte length, used for packets and elements alike.
 */
#include "tlv/tlv_packet.h"

#include <gtest/gtest.h>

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
using testutil::TlvHeader;

// The GA response with result code 0, error code 0 and an empty message.
const std::vector<uint8_t> kOkResponse =
    Hex("00 80 00 00 00 17 00 81 00 00 00 01 00 00 82 00 00 00 04 00 00 00 00 00 83 00 00 00 00");

std::vector<uint8_t> Value(std::span<const uint8_t> v) {
  return {v.begin(), v.end()};
}

TEST(SendTlvPacket, NoPairsIsABareHeader) {
  base::testutil::ScriptConn conn;
  const base::IoResult r = SendTlvPacket(conn, 25, {});
  EXPECT_EQ(r.n, 6u);
  EXPECT_FALSE(r.err);
  // The type 25 is 0x19, and with no elements the body length is 0.
  ASSERT_EQ(conn.WriteCalls().size(), 1u);
  EXPECT_EQ(Bytes(conn.WriteCalls()[0]), Hex("00 19 00 00 00 00"));
}

// The declared lengths never reach the wire; a wrong one costs only an
// alarm line.
TEST(SendTlvPacket, WritesRealLengthsInOneWriteWhateverLenSays) {
  const std::vector<uint8_t> a = Bytes("hello"), b = Bytes("ok");
  // The outer length counts each element with its own 6-byte header: (6 + 5) + (6 + 2) = 19.
  const std::vector<uint8_t> want =
      Concat({TlvHeader(300, 19), TlvHeader(1, 5), Bytes("hello"), TlvHeader(2, 2), Bytes("ok")});
  // The first pair really holds 5 bytes, so declaring 5 is correct. Declaring 9 makes the declared
  // sum 9 + 2 = 11 against a real 5 + 2 = 7, which gives the alarm's 7--11.
  for (int64_t declared : {int64_t{5}, int64_t{9}}) {
    base::testutil::LogCapture log;
    base::testutil::ScriptConn conn;
    const KvPair pairs[] = {{1, declared, a}, {2, 2, b}};
    const base::IoResult r = SendTlvPacket(conn, 300, pairs);
    EXPECT_EQ(r.n, want.size());
    ASSERT_EQ(conn.WriteCalls().size(), 1u);
    EXPECT_EQ(Bytes(conn.WriteCalls()[0]), want);
    if (declared == 5) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(log.lines(), std::vector<std::string>{base::testutil::LogCapture::Alarm(
                                 "[vorrel] getTlvPairsLen error:7--11")});
    }
  }
}

// The connection takes 4 bytes and then fails, so both the partial count and the error must come
// through unaltered. The failure must not keep the buffer out of the pool either.
TEST(SendTlvPacket, ReturnsTheWriteResultAsIsAndGivesTheBufferBack) {
  const base::Error broken = base::Error::New("write: broken pipe");
  const std::vector<uint8_t> big(1000, 'x');
  base::testutil::ScriptConn conn;
  conn.FailWritesAfter(4, broken);
  const KvPair pairs[] = {{7, 1000, big}};
  const base::IoResult r = SendTlvPacket(conn, 1, pairs);
  EXPECT_EQ(r.n, 4u);
  EXPECT_TRUE(r.err.Is(broken));

  // The pool hands back the buffer just used: emptied, capacity kept.
  std::unique_ptr<base::Buffer> reused = getBytesBuffer();
  EXPECT_EQ(reused->Len(), 0u);
  // The whole packet was 6 header bytes, 6 element header bytes and 1000 value bytes, so a buffer
  // that kept its capacity holds at least 1012.
  EXPECT_GE(reused->Cap(), 1012u);
  // getBytesBuffer gives plain ownership, with no holder to return the buffer at the end of the
  // scope, so it is put back by hand.
  putBytesBuffer(std::move(reused));
}

// Keeps the connection and the read buffer alive for the whole test body. The views in a returned
// map point into buf_, so buf_ must not be resized while the map is in use.
class ReadTlvPacketTest : public ::testing::Test {
 protected:
  base::Result<TlvMap> Read(uint16_t type = TypeGAResp) { return ReadTlvPacket(conn_, type, buf_); }
  base::testutil::ScriptConn conn_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(TlvMaxPktLen);
};

TEST_F(ReadTlvPacketTest, ReadsExactlyOnePacketAndLeavesTheRest) {
  conn_.AddData(Concat({kOkResponse, Bytes("HTTP/1.0 200 OK")}));
  conn_.SetMaxRead(4);  // the header and body arrive in pieces
  auto [map, err] = Read();
  ASSERT_FALSE(err) << err.Message();
  // The declared body of 0x17 = 23 bytes holds three elements: 6 + 1, 6 + 4 and 6 + 0.
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(Value(*map.Find(TypeGARespCode)), Hex("00"));
  EXPECT_EQ(Value(*map.Find(TypeGARespErrCode)), Hex("00 00 00 00"));
  EXPECT_TRUE(map.Find(TypeGARespErrMsg)->empty());
  EXPECT_EQ(map.Find(TypeGARespCode)->data(), buf_.data() + 6);  // views into the caller's buffer
  EXPECT_EQ(Bytes(conn_.Unread()), Bytes("HTTP/1.0 200 OK"));
}

TEST_F(ReadTlvPacketTest, BodyOfTheWholeBufferIsAcceptedOneMoreByteIsNot) {
  // The value leaves room for its own 6-byte header, so the element fills the body limit exactly.
  std::vector<uint8_t> value(TlvMaxPktLen - 6, 'v');
  conn_.AddData(
      Concat({TlvHeader(TypeGAResp, TlvMaxPktLen), TlvHeader(42, TlvMaxPktLen - 6), value}));
  auto [map, err] = Read();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(map.Find(42), nullptr);
  EXPECT_EQ(map.Find(42)->size(), TlvMaxPktLen - 6);
  EXPECT_TRUE(conn_.Unread().empty());

  // One byte over the limit, and the largest length the field can hold, which must be compared and
  // printed as unsigned.
  for (uint32_t len : {TlvMaxPktLen + 1, 0xFFFFFFFFu}) {
    base::testutil::ScriptConn conn;
    const std::vector<uint8_t> body(TlvMaxPktLen + 1, 'b');
    conn.AddData(Concat({TlvHeader(TypeGAResp, len), body}));
    auto [m, e] = ReadTlvPacket(conn, TypeGAResp, buf_);
    EXPECT_EQ(e.Message(), base::Sprintf("ReadTlvPacket len:%d exceed buffer size: 8192", len));
    EXPECT_EQ(Bytes(conn.Unread()), body);  // refused before any body byte was read
  }
}

TEST_F(ReadTlvPacketTest, SmallerCallerBufferBoundsTheBody) {
  // The body is 6 + 5 = 11 bytes, one more than this buffer holds, although it is far below
  // TlvMaxPktLen. The limit is the size of the span passed in.
  std::vector<uint8_t> small(10);
  conn_.AddData(Concat({TlvHeader(TypeGAResp, 11), TlvHeader(1, 5), Bytes("hello")}));
  auto [map, err] = ReadTlvPacket(conn_, TypeGAResp, small);
  EXPECT_EQ(err.Message(), "ReadTlvPacket len:11 exceed buffer size: 10");
}

TEST_F(ReadTlvPacketTest, WrongTypeLeavesTheBodyUnread) {
  const std::vector<uint8_t> body = Concat({TlvHeader(11, 2), Bytes("id")});
  // Only the 6 header bytes are consumed before the type is refused; the 8 body bytes must still
  // be in the connection.
  conn_.AddData(Concat({TlvHeader(AddrPackTagV2, 8), body}));
  auto [map, err] = Read();
  EXPECT_EQ(err.Message(), "ReadTlvPacket unknown tlvType:25 not expected 128");
  EXPECT_EQ(Bytes(conn_.Unread()), body);
}

TEST_F(ReadTlvPacketTest, EmptyBodyIsAParseError) {
  // A length of 0 passes the header check, so the error comes from parsing the empty body, and the
  // bytes that follow are not touched.
  conn_.AddData(Concat({TlvHeader(TypeGAResp, 0), Bytes("next")}));
  auto [map, err] = Read();
  EXPECT_EQ(err.Message(), "buf is null or empty");
  EXPECT_EQ(Bytes(conn_.Unread()), Bytes("next"));
}

TEST(ReadTlvPacket, StreamEndsAndReadErrors) {
  struct Step {
    std::vector<uint8_t> bytes;
    base::Error err;  // comes with the last of the bytes
  };
  const base::Error reset = base::Error::New("read tcp: connection reset by peer");
  // Declares 7 body bytes; the case that closes inside the body delivers only 6 of them.
  const std::vector<uint8_t> header = TlvHeader(TypeGAResp, 7);
  // Header and body are read separately. A stream that ends before the first byte of either read
  // gives ErrEOF, even after a complete header, while one that ends partway through gives
  // ErrUnexpectedEOF. Other errors keep their identity.
  const struct {
    const char* name;
    std::vector<Step> steps;
    base::Error want;
  } cases[] = {
      {"closed before the first byte", {}, base::ErrEOF},
      {"closed after 3 header bytes", {{Hex("00 80 00"), {}}}, base::ErrUnexpectedEOF},
      {"closed between header and body", {{header, {}}}, base::ErrEOF},
      {"closed inside the body", {{header, {}}, {TlvHeader(129, 1), {}}}, base::ErrUnexpectedEOF},
      {"error inside the header", {{Hex("00 80"), reset}}, reset},
      {"error inside the body", {{header, {}}, {Hex("00"), reset}}, reset},
  };
  for (const auto& c : cases) {
    base::testutil::ScriptConn conn;
    for (const auto& s : c.steps) conn.AddData(s.bytes, s.err);
    std::vector<uint8_t> buf(TlvMaxPktLen);
    auto [map, err] = ReadTlvPacket(conn, TypeGAResp, buf);
    EXPECT_TRUE(err.Is(c.want)) << c.name << ": " << err.Message();
  }
}

}  // namespace
}  // namespace tlv
