// The TCP connection behind a Conn of this layer, and the wording of a
// failed non-waiting operation on it. Internal to the platform layer, for
// the code that works on many connections without waiting (poller.cpp,
// splice.cpp); callers above it see connections only.
#pragma once

#include <string>
#include <string_view>
#include <typeinfo>

#include "base/conn.h"
#include "base/error.h"
#include "base/tcp.h"

namespace base {

// The connection as a TCP connection of this layer, or nullptr. TcpConn is
// final, so its type alone tells, which is cheaper than a dynamic_cast on
// every read and write of a loop.
inline TcpConn* AsTcp(Conn& conn) {
  return typeid(conn) == typeid(TcpConn) ? static_cast<TcpConn*>(&conn) : nullptr;
}

// The same wording as TcpConn's own errors: "read tcp a->b: cause".
inline Error IoFailure(std::string_view op, const Conn& conn, const std::string& cause) {
  return Error::New(std::string(op) + " tcp " + conn.LocalAddr().String() + "->" +
                    conn.RemoteAddr().String() + ": " + cause);
}

}  // namespace base
