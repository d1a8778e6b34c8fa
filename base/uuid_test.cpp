#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace base {
namespace {

bool IsLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

TEST(UUIDTest, FormatVersionAndVariant) {
  // Many draws, so a wrong bit mask or a digit out of range shows up.
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewUUIDv4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ(id[j], '-') << id;
      } else {
        ASSERT_TRUE(IsLowerHex(id[j])) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST(UUIDTest, ValuesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(NewUUIDv4());
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UUIDTest, RandomBitsCoverEveryDigit) {
  // A source stuck at zeros or with a narrow range would leave digits out of
  // the positions that carry random bits.
  std::set<char> first_digits;
  for (int i = 0; i < 500; ++i) first_digits.insert(NewUUIDv4()[0]);
  EXPECT_EQ(first_digits.size(), 16u);
}

}  // namespace
}  // namespace base
