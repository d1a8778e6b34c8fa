// The standard descriptors of a program started by a careless parent.
#pragma once

namespace base {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// the first socket or file the program opens cannot take one of them: its
// log or report would otherwise go into that socket. Call it first thing
// in main. Aborts when /dev/null cannot be opened, since going on would
// risk exactly that. Linking this file in also runs it before the static
// initialisers of the program.
void EnsureStandardDescriptors();

// Whether `fd` (0, 1 or 2) was closed when the program started and now
// holds /dev/null: what the program writes there reaches nobody, which a
// program whose output matters must not take for success.
bool ClosedAtStart(int fd);

}  // namespace base
