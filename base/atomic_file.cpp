/*
 * Replaces a file in one step: checks what stands at the path, fills a newly created sibling,
 * closes it and renames it over the path. The public function owns the descriptor and the sibling
 * once the open succeeds, so each later failure goes through one exit that unlinks the sibling and
 * adds the path to the cause.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/error_text.h"
#include "base/format.h"

namespace base {
namespace {

// Enough tries that only a directory filling up with our own leftovers,
// or one whose names someone guesses as fast as we make them, runs out.
constexpr int kNameTries = 16;

// A hidden name beside `path` that nobody can guess ahead of us.
bool RandomNameBeside(const std::string& path, std::string& name) {
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) return false;
  const size_t slash = path.rfind('/');
  const size_t base_at = slash == std::string::npos ? 0 : slash + 1;
  static constexpr char kHex[] = "0123456789abcdef";
  // For example, run/addr becomes run/.addr. plus 16 hex digits and .tmp; staying in the same
  // directory keeps the rename within one filesystem, which rename requires.
  name = path.substr(0, base_at) + "." + path.substr(base_at) + ".";
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(bits >> shift) & 0xf];
  name += ".tmp";
  return true;
}

Error WriteAllAndSync(int fd, std::string_view contents) {
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(ErrnoText(errno));
    }
    // A write may take only part of the bytes, so the next one starts at the first byte not yet
    // taken.
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return Error::New(ErrnoText(errno));
  return Error();
}

}  // namespace

Error WriteFileAtomically(const std::string& path, std::string_view contents) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Errorf("write %s: exists and is not a regular file", path);
  } else if (errno != ENOENT) {
    return Errorf("write %s: %s", path, ErrnoText(errno));
  }

  std::string tmp;
  int fd = -1;
  for (int i = 0; i < kNameTries && fd < 0; ++i) {
    if (!RandomNameBeside(path, tmp)) return Errorf("write %s: no random name", path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // EEXIST leaves fd negative, so the loop draws another name; a different failure ends the
    // attempt.
    if (fd < 0 && errno != EEXIST) return Errorf("write %s: %s", path, ErrnoText(errno));
  }
  if (fd < 0) return Errorf("write %s: no free temporary name beside it", path);

  Error err = WriteAllAndSync(fd, contents);
  // The close runs even after a failed write, but its error counts only if none came before.
  if (::close(fd) != 0 && !err) err = Error::New(ErrnoText(errno));
  if (!err && std::rename(tmp.c_str(), path.c_str()) != 0) err = Error::New(ErrnoText(errno));
  if (err) {
    ::unlink(tmp.c_str());
    return Errorf("write %s: %v", path, err);
  }
  return Error();
}

}  // namespace base
