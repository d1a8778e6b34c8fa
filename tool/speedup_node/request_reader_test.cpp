/*
 * Checks the reader against streams encrypted here with the same key, so each test knows the plain
 * packet the reader has to arrive at. Packet and Header build plain bytes, Encrypted encodes them
 * from the start of a keystream, and FeedAll plays the caller, cutting the stream into pieces and
 * collecting the outcome in a Fed. The tests cover the outcome for different piece sizes, the
 * count of bytes wanted, the keystream's position after the packet, and the meaning of an early
 * end. Each reader gets a new cipher, because decoding moves the keystream.
 */
#include "tool/speedup_node/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/big_endian.h"
#include "tlv/testing/tlv_bytes.h"
#include "tlv/tlv.h"

namespace speedup_node {
namespace {

using tlv::testutil::TextBytes;
using tlv::testutil::TlvPacket;

constexpr const char* kKey = "k3y-For-The-Reader-Tests";
constexpr const char* kUuid = "123e4567-e89b-42d3-a456-426614174000";

std::vector<uint8_t> Packet(const std::string& session, const std::string& nexthop,
                            const std::string& dst) {
  return TlvPacket(tlv::AddrPackTagV2, {{tlv::AddrSessionId, TextBytes(session)},
                                        {tlv::AddrNexthop, TextBytes(nexthop)},
                                        {tlv::AddrDomain, TextBytes(dst)}});
}

// A header alone, a 2-byte type and a 4-byte length, so that a case can claim a length with no
// body behind it.
std::vector<uint8_t> Header(uint16_t type, uint32_t length) {
  std::vector<uint8_t> h(6);
  base::StoreU16(h.data(), type);
  base::StoreU32(h.data() + 2, length);
  return h;
}

// The cipher is new on each call, so a stream has to be encoded in one call: a second would start
// the keystream over.
std::vector<uint8_t> Encrypted(std::vector<uint8_t> plain) {
  secure_connection::NewCipher(kKey).value->Encode(plain);
  return plain;
}

struct Fed {
  RequestReader::State state = RequestReader::State::kNeedMore;
  size_t taken = 0;
  std::string err;
  NodeRequest request;
};

// Feeds `stream` in pieces of `piece` bytes (0: all at once), as a caller
// that may hand over more than the reader wants would.
Fed FeedAll(const std::vector<uint8_t>& stream, size_t piece) {
  auto cipher = secure_connection::NewCipher(kKey).value;
  RequestReader reader(*cipher);
  Fed fed;
  size_t at = 0;
  while (reader.state() == RequestReader::State::kNeedMore && at < stream.size()) {
    const size_t n = piece == 0 ? stream.size() - at : std::min(piece, stream.size() - at);
    const size_t took = reader.Feed(std::span(stream).subspan(at, n));
    EXPECT_LE(took, n);
    fed.taken += took;
    // Moves by what was offered, not by what was taken; the two differ only when the next line
    // ends the loop.
    at += n;
    if (took < n) break;  // the rest is beyond the packet
  }
  fed.state = reader.state();
  fed.err = reader.err().Message();
  if (fed.state == RequestReader::State::kOk) fed.request = reader.TakeRequest();
  return fed;
}

TEST(RequestReader, GivesTheSameOutcomeHoweverTheBytesArrive) {
  const std::vector<uint8_t> good = Packet(kUuid, "0;127.0.0.1:9", "127.0.0.1:80");
  struct Case {
    std::string name;
    std::vector<uint8_t> packet;
    RequestReader::State state;
    std::string err;  // part of it
  };
  // The two header-only refusals have to come from the header itself, since no body follows.
  // TlvMaxPktLen + 1 is the smallest length refused.
  const Case cases[] = {
      {"a request", good, RequestReader::State::kOk, ""},
      {"another packet type", Header(tlv::AddrPackTagV2 + 1, 0), RequestReader::State::kMalformed,
       "unknown tlvType"},
      {"a body longer than any request", Header(tlv::AddrPackTagV2, tlv::TlvMaxPktLen + 1),
       RequestReader::State::kMalformed, "exceed buffer size"},
      {"an empty body", Header(tlv::AddrPackTagV2, 0), RequestReader::State::kMalformed, ""},
      {"no UUID", Packet("not-a-uuid", "0;127.0.0.1:9", "127.0.0.1:80"),
       RequestReader::State::kMalformed, "no UUID"},
  };
  for (const Case& c : cases) {
    // Against the 6-byte header, pieces of 5 split it and make the second piece cross into the
    // body, while 7 brings the whole header and one byte more in a single call.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{5}, size_t{7}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      // Bytes after the packet stay with the caller, whatever came with it.
      std::vector<uint8_t> stream = Encrypted(c.packet);
      // Appended after the encryption, so these four bytes are plain; the reader has to stop
      // before them.
      stream.insert(stream.end(), {'n', 'e', 'x', 't'});
      const Fed fed = FeedAll(stream, piece);
      EXPECT_EQ(fed.state, c.state);
      // An empty c.err is found in any message, so those cases check the state alone.
      EXPECT_NE(fed.err.find(c.err), std::string::npos) << fed.err;
      if (c.state == RequestReader::State::kOk) {
        EXPECT_EQ(fed.taken, c.packet.size());
        EXPECT_EQ(fed.request.session, kUuid);
        EXPECT_EQ(fed.request.hops, std::vector<std::string>{"127.0.0.1:9"});
        EXPECT_EQ(fed.request.dst, "127.0.0.1:80");
      }
    }
  }
}

TEST(RequestReader, WantsNoMoreThanThePacketNeeds) {
  const std::vector<uint8_t> packet = Encrypted(Packet(kUuid, "0;127.0.0.1:9", "127.0.0.1:80"));
  auto cipher = secure_connection::NewCipher(kKey).value;
  RequestReader reader(*cipher);
  EXPECT_EQ(reader.Wanted(), 6u);
  // The first 4 of the header's 6 bytes leave 2 wanted; only when those arrive is the length known
  // and the count switches to the body.
  EXPECT_EQ(reader.Feed(std::span(packet).first(4)), 4u);
  EXPECT_EQ(reader.Wanted(), 2u);
  EXPECT_EQ(reader.Feed(std::span(packet).subspan(4, 2)), 2u);
  EXPECT_EQ(reader.Wanted(), packet.size() - 6);
  EXPECT_EQ(reader.Feed(std::span(packet).subspan(6)), packet.size() - 6);
  EXPECT_EQ(reader.Wanted(), 0u);
  EXPECT_EQ(reader.state(), RequestReader::State::kOk);
}

// The keystream advances by exactly the bytes taken, so what the node
// encrypts next lines up with what the client decrypts.
TEST(RequestReader, LeavesTheKeystreamJustPastThePacket) {
  const std::vector<uint8_t> plain = Packet(kUuid, "0;127.0.0.1:9", "127.0.0.1:80");
  std::vector<uint8_t> stream = plain;
  // Encoded in one run with the packet, this byte uses the keystream position plain.size(), which
  // is where the reader has to leave the node's cipher.
  stream.push_back(0x42);
  auto client = secure_connection::NewCipher(kKey).value;
  client->Encode(stream);

  auto node = secure_connection::NewCipher(kKey).value;
  RequestReader reader(*node);
  ASSERT_EQ(reader.Feed(stream), plain.size());
  std::vector<uint8_t> after{stream.back()};
  node->Decode(after);
  EXPECT_EQ(after[0], 0x42);
}

TEST(RequestReader, EndOfStreamIsUnexpectedInsideAPartOnly) {
  const std::vector<uint8_t> packet = Encrypted(Packet(kUuid, "0;127.0.0.1:9", "127.0.0.1:80"));
  struct Case {
    size_t fed;
    bool unexpected;
  };
  // With a 6-byte header, 0 is before the packet, 3 is inside the header, 6 is between header and
  // body, and 9 is three bytes into the body.
  for (const Case c : {Case{0, false}, Case{3, true}, Case{6, false}, Case{9, true}}) {
    SCOPED_TRACE(c.fed);
    auto cipher = secure_connection::NewCipher(kKey).value;
    RequestReader reader(*cipher);
    reader.Feed(std::span(packet).first(c.fed));
    EXPECT_TRUE(reader.EndOfStream().Is(c.unexpected ? base::ErrUnexpectedEOF : base::ErrEOF));
  }
}

}  // namespace
}  // namespace speedup_node
