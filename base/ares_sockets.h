// The system calls c-ares makes on its sockets, done so that a refusal at
// the network is seen for what it is.
//
// A name server where nothing listens answers each query with an ICMP
// refusal, which the kernel reports on the connected UDP socket at its
// next send or receive. c-ares sends a lookup's A and AAAA queries back to
// back on one socket, so the refusal of the first often arrives as the
// failure of the second send: c-ares gives up that query and the first
// waits out its whole timeout, and the lookup ends as a timeout. These
// functions send such a packet again (it was not sent), so that its own
// refusal reaches c-ares where it looks for it, on reading, for every query
// on the socket; and they note every refusal, so that a caller can tell a
// refused lookup from one a name server answered with REFUSED or SERVFAIL
// (c-ares ends both with ARES_ECONNREFUSED). A socket that cannot be made
// at all (no descriptor left) ends the query the same way, so they note
// that too, with its reason.
#pragma once

#include <ares.h>

#include <cstdint>

namespace base {

// What the sockets of a channel met. Counts rather than flags, so that a
// channel with several lookups in flight can tell which of them a refusal
// or a failed socket came during.
struct SocketNotes {
  uint64_t refusals = 0;
  uint64_t open_failures = 0;
  int open_errno = 0;  // the reason of the latest open failure
};

// For ares_set_socket_functions, with a pointer to SocketNotes as the user
// data.
extern const ares_socket_functions kRefusalAwareSockets;

}  // namespace base
