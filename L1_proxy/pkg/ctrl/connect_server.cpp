/*
 * Keeps the session id in a context as a std::string inside std::any and reads it back by that
 * exact type.
 */
#include "L1_proxy/pkg/ctrl/connect_server.h"

#include <any>
#include <utility>

namespace ctrl {

const base::Error ErrGaTlvReplyBlacklist = base::Error::New("blacklist");

base::Context WithSessionId(const base::Context& ctx, std::string session_id) {
  return ctx.WithValue(kSessionIdKey, std::any(std::move(session_id)));
}

std::optional<std::string> SessionIdFrom(const base::Context& ctx) {
  if (const std::any* value = ctx.Value(kSessionIdKey)) {
    // The pointer form of any_cast gives null on a type mismatch instead of throwing.
    if (const std::string* text = std::any_cast<std::string>(value)) return *text;
  }
  return std::nullopt;
}

}  // namespace ctrl
