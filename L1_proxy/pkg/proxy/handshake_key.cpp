#include "L1_proxy/pkg/proxy/handshake_key.h"

#include <cstdlib>

#include "base/format.h"
#include "secure_connection/cipher.h"

namespace proxy {
namespace {

std::string& KeySetting() {
  static std::string key;
  return key;
}

}  // namespace

const base::Error ErrHandshakeKeyUnset =
    base::Error::New(std::string(kHandshakeKeyVariable) + " is not set");

base::Error LoadHandshakeKey() {
  const char* value = std::getenv(kHandshakeKeyVariable);
  SetHandshakeKey(value != nullptr ? value : "");
  if (value == nullptr) return ErrHandshakeKeyUnset;
  // The cipher decides which sizes serve; the text only repeats its range.
  if (auto [cipher, err] = secure_connection::NewCipher(HandshakeKey()); err) {
    return base::Errorf("%s holds %d bytes; a handshake key has 1 to 256", kHandshakeKeyVariable,
                        HandshakeKey().size());
  }
  return base::Error();
}

void SetHandshakeKey(std::string key) {
  KeySetting() = std::move(key);
}

const std::string& HandshakeKey() {
  return KeySetting();
}

}  // namespace proxy
