/*
 * Checks the RC4 cipher against known answers, at its key size limits and in how its state moves
 * between calls. Encrypting zero bytes yields the bare keystream, since 0 XOR k is k, which lets a
 * helper hand any stretch of it to a comparison. Each cipher is built anew from its key, so its
 * stream starts at byte 0 unless a test advances or copies it first.
 */
#include "secure_connection/rc4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace secure_connection {
namespace {

// Spaces are dropped before the digits are paired, and an odd last digit is ignored: "ab c" gives
// the single byte 0xab.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> Keystream(const std::vector<uint8_t>& key, size_t n) {
  auto [rc4, err] = Rc4::New(key);
  // EXPECT rather than ASSERT, which returns without a value and so cannot stand in a function
  // that has a result.
  EXPECT_FALSE(err) << err.Message();
  std::vector<uint8_t> out(n, 0);
  rc4.XorKeyStream(out);
  return out;
}

struct StreamVector {
  const char* key;
  size_t offset;
  const char* keystream;  // 16 bytes at `offset`
};

// Keystream test vectors for the published algorithm (40-bit and 128-bit keys).
TEST(Rc4, PublishedKeystreamVectors) {
  const StreamVector cases[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
      {"0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
      {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
      {"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
      {"0102030405060708090a0b0c0d0e0f10", 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
  };
  for (const auto& c : cases) {
    // The cipher cannot seek, so the stream is made from its start and the last 16 bytes are kept:
    // offset 4080 makes 4096 bytes and compares bytes 4080 to 4095.
    const std::vector<uint8_t> stream = Keystream(Hex(c.key), c.offset + 16);
    const std::vector<uint8_t> got(stream.begin() + static_cast<std::ptrdiff_t>(c.offset),
                                   stream.end());
    EXPECT_EQ(got, Hex(c.keystream)) << "key " << c.key << " offset " << c.offset;
  }
}

TEST(Rc4, ClassicTextVectors) {
  struct Case {
    std::string key, plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const auto& c : cases) {
    auto [rc4, err] = Rc4::New(std::vector<uint8_t>(c.key.begin(), c.key.end()));
    ASSERT_FALSE(err);
    std::vector<uint8_t> data(c.plain.begin(), c.plain.end());
    rc4.XorKeyStream(data);
    EXPECT_EQ(data, Hex(c.cipher)) << c.key;
  }
}

TEST(Rc4, KeySizeLimits) {
  struct Case {
    size_t size;
    const char* err;  // nullptr: accepted
  };
  const Case cases[] = {
      {0, "rc4: invalid key size 0"},
      {1, nullptr},
      {256, nullptr},
      {257, "rc4: invalid key size 257"},
      {1000, "rc4: invalid key size 1000"},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> key(c.size, 7);
    auto [rc4, err] = Rc4::New(key);
    if (c.err == nullptr) {
      EXPECT_FALSE(err) << c.size;
    } else {
      EXPECT_EQ(err.Message(), c.err);
    }
  }
}

// The key schedule uses every byte of a 256-byte key: changing the last one
// changes the stream.
TEST(Rc4, LongKeyUsesEveryByte) {
  std::vector<uint8_t> key(256, 1);
  const auto a = Keystream(key, 32);
  // The schedule reads key[255] only in its last step, so this change alters just the final swap;
  // a schedule that stopped short of it would give equal streams.
  key.back() = 2;
  EXPECT_NE(Keystream(key, 32), a);
}

// Splitting the data over calls of any size gives the same stream, and a
// copied state goes on exactly where its source stands.
TEST(Rc4, StreamIsContinuousAcrossCallsAndCopies) {
  const std::vector<uint8_t> key = {1, 2, 3, 4, 5};
  const std::vector<uint8_t> whole = Keystream(key, 600);

  auto [rc4, err] = Rc4::New(key);
  ASSERT_FALSE(err);
  std::vector<uint8_t> pieces(600, 0);
  // Neighbouring cuts make pieces of 1, 1, 253, 1, 1, 43, 299 and 1 bytes, so calls end just
  // before, at and after byte 256, where the uint8_t index wraps.
  const size_t cuts[] = {0, 1, 2, 255, 256, 257, 300, 599, 600};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    rc4.XorKeyStream(std::span<uint8_t>(pieces).subspan(cuts[i], cuts[i + 1] - cuts[i]));
  }
  EXPECT_EQ(pieces, whole);

  auto [source, err2] = Rc4::New(key);
  ASSERT_FALSE(err2);
  std::vector<uint8_t> head(100, 0);
  source.XorKeyStream(head);
  // The copy takes the permutation and both indices by value at byte 100. Were the state shared, b
  // would hold bytes 150 to 199 instead.
  Rc4 copy = source;
  std::vector<uint8_t> a(50, 0), b(50, 0);
  source.XorKeyStream(a);
  copy.XorKeyStream(b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, std::vector<uint8_t>(whole.begin() + 100, whole.begin() + 150));
}

}  // namespace
}  // namespace secure_connection
