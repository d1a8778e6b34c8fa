// A process-wide stop request, for programs that end on a signal. Once it
// is made, every wait of the platform layer (name resolution, connect,
// read, write, accept) ends at once with an error that wraps
// ErrInterrupted, and every such operation started later fails the same
// way. WriteAll (fd_output.h) is not affected, so a program can still
// report after a stop; a StoppableOutput is: its wait for room gives up.
#pragma once

#include "base/error.h"

namespace base {

// "operation interrupted".
extern const Error ErrInterrupted;

// Makes the stop request. Async-signal-safe, so a signal handler may call
// it; calling it again changes nothing.
void RequestStop();

// True once RequestStop has been called.
bool StopRequested();

// A descriptor that becomes readable, and stays so, at the stop request:
// waits add it to what they poll. Made at start-up.
int StopFd();

// Declares that the signal that makes the stop request is handled on the
// calling thread, as in a program with no other thread; call it on that
// thread. Such a signal ends a blocking system call of the thread at once
// (EINTR), so this layer may wait inside one, bounded by a time limit of
// the kernel's, where that saves system calls (the connect of DialTCP, and
// reads with a deadline on the connection it gives) and still end at the
// stop. A signal that lands in the instant between the last check and the
// call is noticed only when that call's time limit ends it.
void StopSignalsReachThisThread();

// True on a thread that made that declaration.
bool StopSignalledToThisThread();

}  // namespace base
