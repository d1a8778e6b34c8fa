// Error texts from the system and from libraries, in the lower-case style
// of the rest of our messages ("connection refused").
#pragma once

#include <string>

namespace base {

// `text` with its first letter in lower case.
std::string LowerFirst(std::string text);

// The description of an errno value ("connection refused").
std::string ErrnoText(int err);

}  // namespace base
