// Small files that other programs poll for, such as the address a server
// listens on.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Writes `contents` to `path` so that a reader never sees it half written:
// into a temporary file beside it first, then renamed into place.
Error WriteFileAtomically(const std::string& path, std::string_view contents);

}  // namespace base
