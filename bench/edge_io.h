// Listening, reading and sending on non-blocking sockets watched by epoll,
// for the benchmark's servers (the lean node, the sink). Each end keeps two
// flags: `readable` until a read finds the socket empty, `writable` until a
// send finds it full; the next edge sets them again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace bench {

// A non-blocking listener on 127.0.0.1 on a free port, watched by `epoll_fd`
// for `events` with a null data pointer; "127.0.0.1:port" is then written
// to `addr_file`. Returns the listener, or -1 with errno set.
int ListenInto(int epoll_fd, uint32_t events, const std::string& addr_file);

struct EdgeRead {
  enum What { kData, kEnd, kEmpty, kError } what;
  size_t n = 0;
};

// One read into `into`. A short read leaves `readable` false, since a later
// arrival brings a new edge, unless the peer's end of stream is already in
// (`peer_ended`, from EPOLLRDHUP): then the end must still be read.
EdgeRead ReadEdge(int fd, std::span<uint8_t> into, bool& readable, bool peer_ended);

// One send: the bytes taken (0 when the socket is full, which clears
// `writable`), or -1 on an error that ends the connection.
ssize_t SendEdge(int fd, const void* data, size_t n, bool& writable);

// Sends from the front of `pending` while the socket takes it; false on an
// error that ends the connection.
bool FlushPending(int fd, std::string& pending, bool& writable);

}  // namespace bench
