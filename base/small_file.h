// Reading small system files (/proc, /etc) with plain system calls: no
// stdio or iostream machinery, whose code and locale tables a program
// that never needs them would otherwise carry in memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace base {

// The first `limit` bytes of the file at `path`; nothing when it cannot be
// opened or read.
std::optional<std::string> ReadSmallFile(const char* path, size_t limit = 64 << 10);

}  // namespace base
