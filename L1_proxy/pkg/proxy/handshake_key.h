// The handshake key: the secret the probe shares with the nodes, from which
// every GA handshake builds its RC4 pair. It is a process-wide setting of
// the path dialer, set once at start-up before the first dial and read by
// every handshake after it; a node uses the same setting for the
// handshakes it answers. It comes from the environment variable below or,
// for a service, from a file that only its reader may read. The key is
// never printed; an error may give its length only.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "secure_connection/cipher.h"

namespace proxy {

// The environment variable that carries the key: its bytes, as they are.
inline constexpr const char* kHandshakeKeyVariable = "SPEEDUP_HANDSHAKE_KEY";

// "SPEEDUP_HANDSHAKE_KEY is not set". Recognised by identity.
extern const base::Error ErrHandshakeKeyUnset;

// Reads kHandshakeKeyVariable and makes it the dialer's key, empty when the
// variable is unset. The error says why the key cannot serve: it is unset
// (ErrHandshakeKeyUnset), or the cipher refuses its size ("... holds N
// bytes; a handshake key has 1 to 256"). The key is set even then, so a
// program that goes on regardless has every handshake fail with the
// cipher's own error.
[[nodiscard]] base::Error LoadHandshakeKey();

// What LoadHandshakeKeyFile saw of the file besides the key.
struct HandshakeKeyFile {
  // The file's permission bits, and whether they let its group or others
  // read it: a key that more than its one reader can see is no secret.
  unsigned mode = 0;
  bool readable_beyond_owner = false;
};

// Reads the key from the regular file at `path` and makes it the dialer's
// key: the file's bytes, less exactly one trailing newline (the one an
// editor or `echo` adds; a second one is part of the key). The error says
// why the file cannot serve: it cannot be opened or read, it is no regular
// file, or the cipher refuses the key's size ("handshake key file PATH
// holds N bytes; ..."); the dialer's key is then left empty.
[[nodiscard]] base::Result<HandshakeKeyFile> LoadHandshakeKeyFile(const std::string& path);

// The dialer's key, for tests and for callers that have it from elsewhere.
void SetHandshakeKey(std::string key);
const std::string& HandshakeKey();

// The dialer's key with its schedule run when the key was set, from which
// each handshake copies its cipher pair; an unusable key gives the
// cipher's error on every pair, as scheduling it afresh would.
const secure_connection::CipherKey& HandshakeCipherKey();

}  // namespace proxy
