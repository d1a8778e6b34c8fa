/*
 * Fills a buffer of the full limit in a loop, because one read may return fewer bytes than asked.
 */
#include "base/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace base {

std::optional<std::string> ReadSmallFile(const char* path, size_t limit) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = read(fd, text.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // Cuts the unused zero bytes: 100 bytes read leave a string of 100.
  text.resize(got);
  return text;
}

}  // namespace base
