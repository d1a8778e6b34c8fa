/*
 * Writes one address line through a temporary file named after the target plus .tmp, and renames
 * it only after write and close have succeeded. A failure after the open removes the temporary
 * file and leaves the target as it was.
 */
#include "tool/speedup_node/addr_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/error_text.h"
#include "base/format.h"

namespace speedup_node {

base::Error WriteAddressFile(const std::string& path, std::string_view address) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Errorf("open %s: %s", tmp, base::ErrnoText(errno));
  const std::string line = std::string(address) + "\n";
  const ssize_t n = ::write(fd, line.data(), line.size());
  // Saved now because close may overwrite errno.
  const int write_errno = errno;
  if (::close(fd) != 0 || n != static_cast<ssize_t>(line.size())) {
    ::unlink(tmp.c_str());
    // A short write sets no errno, so it is reported as EIO, as is a failed close.
    return base::Errorf("write %s: %s", tmp, base::ErrnoText(n < 0 ? write_errno : EIO));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("rename %s: %s", tmp, base::ErrnoText(err));
  }
  return base::Error();
}

}  // namespace speedup_node
