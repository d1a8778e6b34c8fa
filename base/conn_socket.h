// The socket behind a connection of this layer, and the wording of a
// failed non-waiting operation on it. Internal to the platform layer, for
// the code that works on many connections without waiting (poller.cpp,
// splice.cpp); callers above it see connections only.
#pragma once

#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/error.h"
#include "base/tcp.h"

namespace base {

// The socket of a TCP connection of this layer; -1 for any other kind of
// connection and for one that is closed.
inline int SocketOf(Conn& conn) {
  auto* tcp = dynamic_cast<TcpConn*>(&conn);
  return tcp == nullptr ? -1 : tcp->fd();
}

// The same wording as TcpConn's own errors: "read tcp a->b: cause".
inline Error IoFailure(std::string_view op, const Conn& conn, const std::string& cause) {
  return Error::New(std::string(op) + " tcp " + conn.LocalAddr().String() + "->" +
                    conn.RemoteAddr().String() + ": " + cause);
}

}  // namespace base
