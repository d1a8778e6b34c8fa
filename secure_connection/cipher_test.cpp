#include "secure_connection/cipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace secure_connection {
namespace {

constexpr std::string_view kKey = "0123456789abcdefghijkl";  // 22 characters, as deployed

std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

std::unique_ptr<Cipher> MustCipher(std::string_view key) {
  auto [cipher, err] = NewCipher(key);
  EXPECT_FALSE(err) << err.Message();
  return std::move(cipher);
}

TEST(Cipher, KeyTextBytesAreTheRc4KeyWithNothingDiscarded) {
  auto cipher = MustCipher("Key");
  std::vector<uint8_t> data = Bytes("Plaintext");
  cipher->Encode(data);
  EXPECT_EQ(data, (std::vector<uint8_t>{0xbb, 0xf3, 0x16, 0xe8, 0xd9, 0x40, 0xaf, 0x0a, 0xd3}));
}

TEST(Cipher, RefusesKeysOutsideOneTo256Bytes) {
  const std::string tooLong(257, 'k');
  const struct {
    std::string_view key;
    const char* err;
  } cases[] = {{"", "rc4: invalid key size 0"}, {tooLong, "rc4: invalid key size 257"}};
  for (const auto& c : cases) {
    auto [cipher, err] = NewCipher(c.key);
    EXPECT_EQ(cipher, nullptr);
    EXPECT_EQ(err.Message(), c.err);
  }
  auto [ok, err] = NewCipher(std::string(256, 'k'));
  EXPECT_NE(ok, nullptr);
  EXPECT_FALSE(err);
}

// Both directions start at the first keystream byte: what one side's enc
// produces, a fresh peer's dec undoes, and the same key always gives the
// same bytes.
TEST(Cipher, DirectionsStartTogetherAndKeysAgree) {
  auto local = MustCipher(kKey);
  auto peer = MustCipher(kKey);
  const std::vector<uint8_t> plain = Bytes("GET / HTTP/1.0\r\n\r\n");

  std::vector<uint8_t> wire = plain;
  local->Encode(wire);
  EXPECT_NE(wire, plain);
  std::vector<uint8_t> same = plain;
  peer->Encode(same);
  EXPECT_EQ(same, wire);

  auto fresh = MustCipher(kKey);
  fresh->Decode(wire);
  EXPECT_EQ(wire, plain);
}

TEST(Cipher, EncAndDecAdvanceIndependently) {
  auto cipher = MustCipher(kKey);
  auto reference = MustCipher(kKey);
  std::vector<uint8_t> skip(10, 0);
  cipher->Encode(skip);  // moves enc only

  std::vector<uint8_t> a(8, 0), b(8, 0);
  cipher->Decode(a);
  reference->Decode(b);
  EXPECT_EQ(a, b);  // dec still at the start
}

TEST(Cipher, CopyStandsAtTheSamePositionsAndGoesOnAlone) {
  auto source = MustCipher(kKey);
  std::vector<uint8_t> head(37, 0), back(5, 0);
  source->Encode(head);
  source->Decode(back);

  auto copy = source->Copy();
  std::vector<uint8_t> e1(16, 0), e2(16, 0), d1(16, 0), d2(16, 0);
  source->Encode(e1);
  copy->Encode(e2);
  source->Decode(d1);
  copy->Decode(d2);
  EXPECT_EQ(e1, e2);
  EXPECT_EQ(d1, d2);
  EXPECT_NE(e1, d1);  // enc and dec stood at different offsets

  // Moving the source further leaves the copy where it was.
  std::vector<uint8_t> more(3, 0);
  source->Encode(more);
  std::vector<uint8_t> c1(4, 0), c2(4, 0);
  copy->Encode(c1);
  source->Copy()->Encode(c2);
  EXPECT_NE(c1, c2);
}

std::vector<uint8_t> FreshKeystream(std::string_view key, size_t n) {
  auto [rc4, err] =
      Rc4::New(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  EXPECT_FALSE(err) << err.Message();
  std::vector<uint8_t> out(n, 0);
  rc4.XorKeyStream(out);
  return out;
}

// Pairs taken from one scheduled key, before and after others have used
// theirs, give in both directions the keystream of a fresh schedule, in
// pieces that end on either side of the shared start and of the state's
// turn.
TEST(CipherKey, EveryPairStreamsWhatAFreshScheduleDoes) {
  const std::string zeros(16, '\0');
  const std::string longest(256, '\xa5');
  using std::string_view_literals::operator""sv;
  const std::string_view keys[] = {"k", kKey, "\xff\x00\x80 bytes of any kind"sv, zeros, longest};
  constexpr size_t kShared = KeystreamStart::kSize;
  const size_t cuts[] = {0,           1,           8,           255,
                         256,         257,         kShared - 1, kShared,
                         kShared + 1, kShared + 7, 2 * kShared, 2 * kShared + 300};
  const size_t total = cuts[std::size(cuts) - 1];
  for (std::string_view key : keys) {
    SCOPED_TRACE(testing::Message() << "key of " << key.size() << " bytes");
    const std::vector<uint8_t> fresh = FreshKeystream(key, total);
    const CipherKey scheduled = CipherKey::Schedule(key);
    for (int pair = 0; pair < 3; ++pair) {
      auto [cipher, err] = scheduled.NewCipher();
      ASSERT_FALSE(err) << err.Message();
      std::vector<uint8_t> enc(total, 0), dec(total, 0);
      // enc in pieces, dec in one go: the directions are independent.
      for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
        cipher->Encode(std::span<uint8_t>(enc).subspan(cuts[i], cuts[i + 1] - cuts[i]));
      }
      cipher->Decode(dec);
      EXPECT_EQ(enc, fresh) << "pair " << pair;
      EXPECT_EQ(dec, fresh) << "pair " << pair;
    }
  }
}

// A copy made past the shared start goes on from its own state, not the
// source's.
TEST(CipherKey, CopyBeyondTheSharedStartGoesOnAlone) {
  const size_t at = KeystreamStart::kSize + 40;
  const std::vector<uint8_t> fresh = FreshKeystream(kKey, at + 64);
  auto source = MustCipher(kKey);
  std::vector<uint8_t> head(at, 0);
  source->Encode(head);
  auto copy = source->Copy();
  std::vector<uint8_t> a(64, 0), b(64, 0);
  source->Encode(a);
  copy->Encode(b);
  const std::vector<uint8_t> want(fresh.begin() + static_cast<std::ptrdiff_t>(at), fresh.end());
  EXPECT_EQ(a, want);
  EXPECT_EQ(b, want);
}

TEST(CipherKey, RefusedKeyGivesItsErrorOnEveryPair) {
  const CipherKey scheduled = CipherKey::Schedule(std::string(300, 'k'));
  for (int pair = 0; pair < 2; ++pair) {
    auto [cipher, err] = scheduled.NewCipher();
    EXPECT_EQ(cipher, nullptr);
    EXPECT_EQ(err.Message(), "rc4: invalid key size 300");
  }
}

}  // namespace
}  // namespace secure_connection
