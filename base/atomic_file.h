// Small files that other programs poll for, such as the address a server
// listens on.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Writes `contents` to `path` so that a reader never sees it half written:
// into a new file of a random name beside it first (created exclusively,
// so nothing planted under that name is followed or truncated; mode 0644
// less the umask), synced, then renamed into place. Refuses a `path` that
// exists as anything but a regular file, a symbolic link included: renaming
// over a device, a FIFO or a link is never what the caller meant. Still,
// the directory had better be one that only trusted users can write: one
// of them could swap `path` for something else at any time.
Error WriteFileAtomically(const std::string& path, std::string_view contents);

}  // namespace base
