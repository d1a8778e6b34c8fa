/*
 * Runs a table of contexts through SessionIdFrom: ids stored by WithSessionId, a context with
 * none, and values of other types put straight under the key.
 */
#include "L1_proxy/pkg/ctrl/connect_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace ctrl {
namespace {

TEST(SessionId, ReadsBackOnlyWhatWasStoredAsText) {
  const base::Context none = base::Context::Background();
  const struct {
    const char* name;
    base::Context ctx;
    std::optional<std::string> id;
  } cases[] = {
      {"stored", WithSessionId(none, "abc"), "abc"},
      {"an empty text is an id", WithSessionId(none, ""), ""},
      {"the later one hides the earlier", WithSessionId(WithSessionId(none, "old"), "new"), "new"},
      {"none stored", none, std::nullopt},
      // What a writer bypassing WithSessionId could store.
      {"a view of text", none.WithValue(kSessionIdKey, std::string_view("abc")), std::nullopt},
      {"a number", none.WithValue(kSessionIdKey, 42), std::nullopt},
  };
  for (const auto& c : cases) {
    // The optionals are compared whole, so an empty id and no id count as different results; the
    // row's name marks the failure.
    EXPECT_EQ(SessionIdFrom(c.ctx), c.id) << c.name;
  }
}

}  // namespace
}  // namespace ctrl
