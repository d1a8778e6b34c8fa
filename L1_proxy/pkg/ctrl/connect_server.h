// Shared control-plane definitions used by the path dialer. The file holds
// no server: its name is the one the wider code base gives these
// definitions, kept so that they are found where its users look.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace ctrl {

// Key type of request-scoped values in a base::Context. A key of another
// type with the same letters is a different key.
struct ContextKey {
  std::string name;
  bool operator==(const ContextKey&) const = default;
};

// The context key under which a caller may supply the handshake session id.
// Store and read it with the two functions below, which agree on the
// stored type: a value of any other type under this key is no session id.
inline const ContextKey kSessionIdKey{"sessionId"};

// `ctx` carrying `session_id` as the session id of the handshakes dialed
// with it.
base::Context WithSessionId(const base::Context& ctx, std::string session_id);

// The session id `ctx` carries, an empty text included; nothing when it
// carries none, or a value of another type under kSessionIdKey.
std::optional<std::string> SessionIdFrom(const base::Context& ctx);

// The entry node refused the path ("blacklist"). Recognised by identity.
extern const base::Error ErrGaTlvReplyBlacklist;

// Named bits of a connector path's flag byte (DialPath::Flag).
inline constexpr uint8_t ConnectorPathFlagChangeFwdIf = 1;
inline constexpr uint8_t ConnectorPathFlagChangeFwdAddr = 2;
inline constexpr uint8_t ConnectorPathFlagBackup = 128;

}  // namespace ctrl
