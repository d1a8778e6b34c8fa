// Making room in a string of megabytes. std::string::reserve may give up
// to twice the room asked for, as it grows geometrically; under an
// address-space limit that difference decides whether a large buffer can
// be had at all.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace base {

// Gives `text` room for `room` bytes, and not much more: nothing when it
// has that much already. ErrNoMemory when the memory cannot be had; `text`
// is then unchanged. While it moves, the old and the new buffer are both
// held.
Error ReserveExactly(std::string& text, size_t room);

}  // namespace base
