// The system calls one probe makes beyond a bare connect, write, read and
// close, made here without the code around them. A loop built from these
// shows how much of the probe's extra cost per dial is the kernel's share
// (these calls) and how much is the probe's own work.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace bench {

// Connects as the dialer's TCP dial does: non-blocking connect, poll,
// SO_ERROR, the non-blocking flag check, both addresses read back, then
// no-delay and keep-alive (on, idle time, interval). -1 on failure.
int ConnectLikeDialer(const sockaddr_in& addr);

// The random bytes of one session id.
void DrawSessionRandom();

// Reads the answer as the dialer does: the 6-byte header, then the body,
// each waiting in poll when nothing has arrived yet.
bool ReadLikeDialer(int fd, uint8_t* p, size_t n);

// Two writes to standard error of the size of the two log lines per probe.
void WriteLogLines();

}  // namespace bench
