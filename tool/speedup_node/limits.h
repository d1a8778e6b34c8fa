// Whether the process's limits let the node serve -max connections, checked
// once at start so that an impossible -max is refused up front instead of
// failing connection by connection under load.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace speedup_node {

// What one connection being served may need at once, what one waiting for
// its request needs, and what the node needs besides.
struct ConnectionNeeds {
  // The client's socket and the onward one. Name lookups are made one at
  // a time, apart from the connections (NodeNeeds).
  uint64_t descriptors = 2;
  // None: connections are served by the node's loops.
  uint64_t threads = 0;
  // The buffers of a relay held back in both directions, and the
  // connection's own records.
  uint64_t address_space = 0;
};

// A stranger (serving_loop.h) has its socket and no thread; its records, and
// the buffer of a request on its way, at most.
struct StrangerNeeds {
  uint64_t descriptors = 1;
  uint64_t address_space = 0;
};

// The stack of each of the node's threads but the main one, whatever the
// stack limit (main sets it with base::FixThreadStacks).
inline constexpr size_t kThreadStackBytes = 8 << 20;
// What the main thread's stack must have left when main starts: the node
// starts on about 20 KiB, and the rest is a margin for the C library.
inline constexpr size_t kMainStackRoom = 64 << 10;

struct NodeNeeds {
  // Standard descriptors, the listener, the log and a margin; each loop's
  // poller, wake-up and resolver sockets; and the relays' pipes.
  uint64_t descriptors = 64;
  // The main, loop and log threads, and a margin.
  uint64_t threads = 16;
  // Stacks of those threads and the allocator's arenas, beyond what the
  // process already maps when the check runs.
  uint64_t address_space = 0;
};

// Raises the soft limits on descriptors and processes to the hard ones, as
// servers do, then checks RLIMIT_NOFILE, RLIMIT_NPROC (when it applies:
// root is exempt) and RLIMIT_AS against `max_connections` served and
// `strangers` waiting at once. The error names the limit, what it allows
// and what -max and -strangers need.
base::Error FitConnections(int64_t max_connections, int64_t strangers,
                           const ConnectionNeeds& per_connection, const StrangerNeeds& per_stranger,
                           const NodeNeeds& fixed);

// The needs of this build of the node, for `loops` serving loops and
// `pipes` pipes that its relays may splice through, in all.
ConnectionNeeds NodeConnectionNeeds();
StrangerNeeds NodeStrangerNeeds();
NodeNeeds NodeFixedNeeds(int loops, uint64_t pipes);

}  // namespace speedup_node
