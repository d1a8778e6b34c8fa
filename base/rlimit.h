// The process's resource limits, as servers raise them at start.
#pragma once

#include <sys/resource.h>

namespace base {

// Sets the soft limit of `resource` (RLIMIT_NOFILE, RLIMIT_STACK, ...) to
// the hard one, and returns the soft limit as it is afterwards;
// RLIM_INFINITY when it cannot be read.
rlim_t RaiseSoftLimit(int resource);

}  // namespace base
