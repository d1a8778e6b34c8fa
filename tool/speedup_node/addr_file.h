// The file in which a node tells scripts where it listens.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace speedup_node {

// Writes `address` and a newline to `path` so that a reader never sees a
// partial line: into a temporary file beside it first, then renamed.
base::Error WriteAddressFile(const std::string& path, std::string_view address);

}  // namespace speedup_node
