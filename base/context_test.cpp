/*
 * Checks that a lookup in a context depends on both the type and the value of the key, and that
 * adding a value builds a new context in front of the old one. Lookups walk from the newest entry
 * to the oldest, which is why a later value hides an earlier one while the parent still finds its
 * own.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Two key types with the same letters, as two modules might define them.
struct KeyA {
  std::string name;
  bool operator==(const KeyA&) const = default;
};
struct KeyB {
  std::string name;
  bool operator==(const KeyB&) const = default;
};

const std::string* Text(const Context& ctx, const KeyA& key) {
  const std::any* v = ctx.Value(key);
  // The pointer form of any_cast gives nullptr for another type instead of throwing, so a missing
  // key and a value that isn't text look alike here.
  return v == nullptr ? nullptr : std::any_cast<std::string>(v);
}

TEST(ContextTest, EmptyContextHasNothing) {
  EXPECT_EQ(Context::Background().Value(KeyA{"sessionId"}), nullptr);
}

TEST(ContextTest, KeysMatchByTypeAndValue) {
  // The plain string key is newest, so finding the KeyA entry means passing two entries whose
  // letters match but whose types don't.
  const Context ctx = Context::Background()
                          .WithValue(KeyA{"sessionId"}, std::string("from-a"))
                          .WithValue(KeyB{"sessionId"}, std::string("from-b"))
                          .WithValue(std::string("sessionId"), std::string("from-plain"));
  ASSERT_NE(Text(ctx, KeyA{"sessionId"}), nullptr);
  EXPECT_EQ(*Text(ctx, KeyA{"sessionId"}), "from-a");
  EXPECT_EQ(std::any_cast<std::string>(*ctx.Value(KeyB{"sessionId"})), "from-b");
  EXPECT_EQ(std::any_cast<std::string>(*ctx.Value(std::string("sessionId"))), "from-plain");
  EXPECT_EQ(ctx.Value(KeyA{"sessionid"}), nullptr);
  EXPECT_EQ(ctx.Value(KeyA{"other"}), nullptr);
}

TEST(ContextTest, OnlyAnotherTypeWithTheSameLettersIsMissing) {
  const Context ctx = Context::Background().WithValue(KeyB{"sessionId"}, std::string("b"));
  EXPECT_EQ(ctx.Value(KeyA{"sessionId"}), nullptr);
  EXPECT_NE(ctx.Value(KeyB{"sessionId"}), nullptr);
}

TEST(ContextTest, LaterValueShadowsAndParentIsUnchanged) {
  const Context parent = Context::Background().WithValue(KeyA{"sessionId"}, std::string("old"));
  const Context child = parent.WithValue(KeyA{"sessionId"}, 42);
  EXPECT_EQ(std::any_cast<int>(*child.Value(KeyA{"sessionId"})), 42);
  // The value's type is the reader's business: a text reader sees no text.
  EXPECT_EQ(Text(child, KeyA{"sessionId"}), nullptr);
  // The parent still starts at its own entry, because the child only points to it.
  ASSERT_NE(Text(parent, KeyA{"sessionId"}), nullptr);
  EXPECT_EQ(*Text(parent, KeyA{"sessionId"}), "old");
}

}  // namespace
}  // namespace base
