// Stacks whose size does not follow the stack limit the program was
// started with.
#pragma once

#include <cstddef>

namespace base {

// The C library gives each new thread a stack the size of the soft stack
// limit (ulimit -s): a limit of 1 GiB has every thread reserve 1 GiB of
// address space, which a limit on that (ulimit -v) then refuses, and one
// of 16 KiB leaves a thread too little to run on. From this call on every
// new thread gets a stack of `bytes` instead. The main thread keeps the
// stack it started with. Call it in main before any thread starts.
void FixThreadStacks(size_t bytes);

// How many bytes the main thread's stack may still grow below the
// caller's frame under the soft stack limit, which counts the program's
// arguments and environment as well. SIZE_MAX when the limit is unlimited
// or the room cannot be told.
size_t StackRoomLeft();

}  // namespace base
