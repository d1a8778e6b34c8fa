/*
 * Holds the process's one handshake key, taken from the environment or a regular file, together
 * with the cipher schedule made from it. Both loaders store through SetHandshakeKey, which
 * replaces the two as a pair. A failed file load leaves the key empty, while an environment value
 * of a wrong size is reported but stays set. The accessors return references into one static
 * object without a lock, so load the key before other threads use it.
 */
#include "L1_proxy/pkg/proxy/handshake_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/error_text.h"
#include "base/format.h"
#include "secure_connection/cipher.h"

namespace proxy {
namespace {

struct KeySetting {
  std::string key;
  secure_connection::CipherKey scheduled = secure_connection::CipherKey::Schedule("");
};

KeySetting& Setting() {
  static KeySetting setting;
  return setting;
}

// The cipher decides which sizes serve; the text only repeats its range.
base::Error CheckKeySize(std::string_view source, const std::string& key) {
  // Makes a cipher only to see whether the key is accepted, then drops it.
  if (auto [cipher, err] = secure_connection::NewCipher(key); err) {
    return base::Errorf("%s holds %d bytes; a handshake key has 1 to 256", source, key.size());
  }
  return base::Error();
}

// Larger than any key with its newline: read this far, a file is too long
// whatever follows.
constexpr size_t kKeyFileReadLimit = 4096;

}  // namespace

const base::Error ErrHandshakeKeyUnset =
    base::Error::New(std::string(kHandshakeKeyVariable) + " is not set");

base::Error LoadHandshakeKey() {
  const char* value = std::getenv(kHandshakeKeyVariable);
  // Runs before the null check, so an unset variable also clears an earlier key.
  SetHandshakeKey(value != nullptr ? value : "");
  if (value == nullptr) return ErrHandshakeKeyUnset;
  return CheckKeySize(kHandshakeKeyVariable, HandshakeKey());
}

base::Result<HandshakeKeyFile> LoadHandshakeKeyFile(const std::string& path) {
  SetHandshakeKey("");
  const std::string source = base::Sprintf("handshake key file %q", path);
  // Non-blocking, so that a FIFO planted at the path is refused below rather
  // than waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {{}, base::Errorf("%s: %s", source, base::ErrnoText(errno))};
  struct stat st {};
  // Asks about the open descriptor, not the path, so the check concerns the very file that is read
  // below.
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return {{}, base::Errorf("%s: %s", source, base::ErrnoText(err))};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return {{}, base::Errorf("%s is not a regular file", source)};
  }
  std::string key(kKeyFileReadLimit, '\0');
  size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return {{}, base::Errorf("%s: %s", source, base::ErrnoText(err))};
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A full buffer counts as too long, so at most 4095 bytes pass to the size check.
  if (got == kKeyFileReadLimit) {
    return {{},
            base::Errorf("%s holds more than %d bytes; a handshake key has 1 to 256", source,
                         kKeyFileReadLimit - 1)};
  }
  key.resize(got);
  // Drops one newline only: "abc\n\n" keeps its first and gives a 4-byte key.
  if (!key.empty() && key.back() == '\n') key.pop_back();
  SetHandshakeKey(std::move(key));
  if (base::Error err = CheckKeySize(source, HandshakeKey())) {
    SetHandshakeKey("");
    return {{}, err};
  }
  HandshakeKeyFile file;
  file.mode = st.st_mode & 07777;
  file.readable_beyond_owner = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  return {file, base::Error()};
}

void SetHandshakeKey(std::string key) {
  KeySetting& setting = Setting();
  // The schedule is made first, since the next line moves the key away.
  setting.scheduled = secure_connection::CipherKey::Schedule(key);
  setting.key = std::move(key);
}

const std::string& HandshakeKey() {
  return Setting().key;
}

const secure_connection::CipherKey& HandshakeCipherKey() {
  return Setting().scheduled;
}

}  // namespace proxy
