// Relaying an established connection pair, byte for byte, both ways.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/conn.h"
#include "base/error.h"

namespace speedup_node {

struct RelayResult {
  uint64_t up = 0;    // bytes client -> upstream
  uint64_t down = 0;  // bytes upstream -> client
  // What cut the relay short (a reset, a failed write, the idle limit); empty
  // when both directions ended with end of stream.
  base::Error err;
};

// Copies client -> upstream on the calling thread and upstream -> client on
// a second one, until both directions have ended. End of stream on one side
// is passed on as a half-close of the other, so the opposite direction goes
// on. Any other ending, or no byte moving either way for `idle`, stops both
// directions at once without sending a FIN, so that the caller's reset is
// the first thing the peers hear of it.
//
// Neither connection is closed here: the caller closes both, with a reset
// when `err` is set. Deadlines on both are overwritten.
RelayResult Relay(base::Conn& client, base::Conn& upstream, std::chrono::milliseconds idle);

}  // namespace speedup_node
