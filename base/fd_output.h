// Writing whole texts to a descriptor: the logger's lines, the option
// parser's messages and the report all go out this way.
#pragma once

#include <string_view>

namespace base {

// Writes all of `text` to `fd`, going on after partial writes and signals
// and waiting for room when the descriptor is a non-blocking pipe. A write
// that fails for any other reason ends it quietly: there is nowhere left to
// report a broken output.
void WriteAll(int fd, std::string_view text);

}  // namespace base
