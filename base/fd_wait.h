// Waiting for a descriptor to become ready, with a monotonic deadline.
// Internal to the platform layer: callers above it see connections and
// listeners, never descriptors.
#pragma once

#include "base/clock.h"

namespace base {

enum class WaitOutcome { kReady, kTimedOut, kWoken, kStopped, kFailed };

struct WaitResult {
  WaitOutcome outcome = WaitOutcome::kFailed;
  int err = 0;  // errno for kFailed
};

// Waits until `fd` is ready for `events` (poll events), the deadline passes
// (a zero deadline waits without limit), the process-wide stop request is
// made (stop.h), or, when `wake_fd` is not -1, that descriptor becomes
// readable. A signal by itself does not end the wait.
WaitResult WaitFd(int fd, short events, MonoTime deadline, int wake_fd = -1);

}  // namespace base
