#include "base/reserve.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// std::string::reserve would double a buffer of 5000 bytes asked for 5001:
// here the room is what was asked for, the text stays, and a buffer that is
// large enough already is not moved.
TEST(ReserveExactly, GivesTheRoomAskedForAndKeepsTheText) {
  const struct {
    size_t text, room;
  } cases[] = {{0, 100}, {5000, 5001}, {5000, 9000}, {1 << 20, (1 << 20) + 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.text) + " bytes, room " + std::to_string(c.room));
    std::string text(c.text, 'x');
    text.reserve(c.text);
    const std::string before = text;
    ASSERT_FALSE(ReserveExactly(text, c.room));
    EXPECT_GE(text.capacity(), c.room);
    EXPECT_LT(text.capacity(), c.room + 32);
    EXPECT_EQ(text, before);

    const char* buffer = text.data();
    ASSERT_FALSE(ReserveExactly(text, c.room / 2));
    EXPECT_EQ(text.data(), buffer);
  }
}

}  // namespace
}  // namespace base
