// Shared control-plane definitions used by the path dialer. The file holds
// no server: its name is the one the wider code base gives these
// definitions, kept so that they are found where its users look.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace ctrl {

// Key type of request-scoped values in a base::Context. A key of another
// type with the same letters is a different key.
struct ContextKey {
  std::string name;
  bool operator==(const ContextKey&) const = default;
};

// The context key under which a caller may supply the handshake session id.
inline const ContextKey kSessionIdKey{"sessionId"};

// The entry node refused the path ("blacklist"). Recognised by identity.
extern const base::Error ErrGaTlvReplyBlacklist;

// Named bits of a connector path's flag byte (DialPath::Flag).
inline constexpr uint8_t ConnectorPathFlagChangeFwdIf = 1;
inline constexpr uint8_t ConnectorPathFlagChangeFwdAddr = 2;
inline constexpr uint8_t ConnectorPathFlagBackup = 128;

}  // namespace ctrl
