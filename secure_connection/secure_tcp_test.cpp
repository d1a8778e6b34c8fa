/*
 * Checks that the wrapper keeps its keystream in step with the bytes that pass through it. A
 * scripted inner connection supplies the reads and records the writes, while the tests compute the
 * expected bytes themselves by XOR with a keystream from a separate cipher of the same key. Reads
 * must advance by what arrived, writes by the whole buffer given, and the remaining operations
 * must reach the inner connection.
 */
#include "secure_connection/secure_tcp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/bytes.h"
#include "base/testing/script_conn.h"

namespace secure_connection {
namespace {

using base::testutil::Bytes;

constexpr std::string_view kKey = "0123456789abcdefghijkl";

// The first `n` keystream bytes of kKey.
std::vector<uint8_t> Keystream(size_t n) {
  auto [c, err] = NewCipher(kKey);
  std::vector<uint8_t> out(n, 0);
  c->Encode(out);
  return out;
}

// `offset` is the keystream position of data[0], and offset + data.size() must not exceed
// stream.size(), as nothing checks it. XOR undoes itself, so the same helper prepares incoming
// bytes and predicts outgoing ones.
std::vector<uint8_t> Xor(std::vector<uint8_t> data, const std::vector<uint8_t>& stream,
                         size_t offset) {
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= stream[offset + i];
  return data;
}

// GoogleTest builds a new fixture for each test, so cipher_ starts at keystream byte 0 every time.
// The wrapper only refers to cipher_ and inner_, which outlive it as members.
class WrapperTest : public ::testing::Test {
 protected:
  WrapperTest() {
    auto [c, err] = NewCipher(kKey);
    cipher_ = std::move(c);
  }
  std::unique_ptr<Cipher> cipher_;
  base::testutil::ScriptConn inner_;
  const std::vector<uint8_t> stream_ = Keystream(64);
};

TEST_F(WrapperTest, ReadTransformsExactlyTheBytesReceivedAndPassesErrorsOn) {
  const base::Error reset = base::Error::New("read: connection reset by peer");
  const std::vector<uint8_t> plain = Bytes("abcdefghij");
  // 4 bytes with an error, a bare error, then the rest after a 0-byte read.
  inner_.AddData(Xor({plain.begin(), plain.begin() + 4}, stream_, 0), reset);
  inner_.AddError(base::ErrDeadlineExceeded);
  inner_.AddData(Xor({plain.begin() + 4, plain.end()}, stream_, 4));
  WrapSecureTCPConn conn = NewWrapSecureTCPConn(inner_, *cipher_);

  // The 0xEE filler exposes a wrapper that decodes the whole buffer: that would change the last 12
  // bytes and move the keystream to 16 instead of 4.
  std::vector<uint8_t> buf(16, 0xEE);
  base::IoResult r = conn.Read(buf);
  EXPECT_EQ(r.n, 4u);
  EXPECT_TRUE(r.err.Is(reset));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 4), Bytes("abcd"));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 4, buf.end()), std::vector<uint8_t>(12, 0xEE));

  r = conn.Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Is(base::ErrDeadlineExceeded));

  // The keystream did not move for the empty read: the next bytes decode.
  r = conn.Read(buf);
  ASSERT_EQ(r.n, 6u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 6), Bytes("efghij"));
}

TEST_F(WrapperTest, ReadsOfAnySizeFollowOneKeystream) {
  const std::vector<uint8_t> plain = Bytes("the quick brown fox jumps over the lazy dog");
  inner_.AddData(Xor(plain, stream_, 0));
  WrapSecureTCPConn conn(inner_, *cipher_);
  std::vector<uint8_t> got;
  // The first four reads take 13 of the 43 bytes, leaving 30 for the last, larger buffer; only the
  // r.n bytes received are kept.
  const size_t sizes[] = {1, 2, 7, 3, 64};
  for (size_t size : sizes) {
    std::vector<uint8_t> buf(size);
    const base::IoResult r = conn.Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
  }
  EXPECT_EQ(got, plain);
}

TEST_F(WrapperTest, WriteSendsTransformedBytesAndAdvancesByTheWholeBufferOnFailure) {
  const base::Error broken = base::Error::New("write: broken pipe");
  WrapSecureTCPConn conn(inner_, *cipher_);

  const std::vector<uint8_t> first = Bytes("0123456789");
  inner_.FailWritesAfter(3, broken);
  base::IoResult r = conn.Write(first);
  EXPECT_EQ(r.n, 3u);
  EXPECT_TRUE(r.err.Is(broken));
  EXPECT_EQ(Bytes(inner_.Written()), Xor(Bytes("012"), stream_, 0));
  EXPECT_EQ(first, Bytes("0123456789"));  // the caller's bytes are left alone

  // The keystream moved past all ten bytes, not just the three sent.
  inner_.FailWritesAfter(100, broken);
  r = conn.Write(Bytes("xyz"));
  EXPECT_EQ(r.n, 3u);
  EXPECT_FALSE(r.err);
  // ASSERT, since the next line indexes the second call.
  ASSERT_EQ(inner_.WriteCalls().size(), 2u);
  // Offset 10 is the length of the first write; advancing by the bytes sent would have put "xyz"
  // at offset 3.
  EXPECT_EQ(Bytes(inner_.WriteCalls()[1]), Xor(Bytes("xyz"), stream_, 10));
}

TEST_F(WrapperTest, OtherOperationsGoStraightToTheInnerConnection) {
  WrapSecureTCPConn conn(inner_, *cipher_);
  const base::Time t = base::Now();
  EXPECT_FALSE(conn.SetReadDeadline(t));
  EXPECT_EQ(inner_.ReadDeadline(), t);
  // One second apart from the read deadline, so that a mix-up of the two setters would show.
  EXPECT_FALSE(conn.SetWriteDeadline(t + std::chrono::seconds(1)));
  EXPECT_EQ(inner_.WriteDeadline(), t + std::chrono::seconds(1));
  EXPECT_FALSE(conn.SetDeadline(base::Time{}));
  EXPECT_EQ(inner_.ReadDeadline(), base::Time{});
  EXPECT_EQ(conn.RemoteAddr().port, 10300);
  EXPECT_EQ(conn.LocalAddr().port, 40000);
  EXPECT_FALSE(conn.CloseWrite());
  EXPECT_TRUE(inner_.WriteClosed());
  EXPECT_FALSE(conn.CloseRead());
  std::vector<uint8_t> buf(4);
  EXPECT_TRUE(conn.Read(buf).err.Is(base::ErrEOF));
  EXPECT_FALSE(conn.Close());
  EXPECT_TRUE(inner_.Closed());
  // The error comes from the inner connection: the wrapper keeps no closed flag and forwards the
  // second Close too.
  EXPECT_TRUE(conn.Close().Is(base::ErrClosed));
}

}  // namespace
}  // namespace secure_connection
