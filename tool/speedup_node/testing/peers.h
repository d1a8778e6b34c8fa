// Behaviours of a destination behind the node, for base::testutil's
// LoopbackServer: the tests of the node and the end-to-end runs pick one.
#pragma once

#include <string>

#include "base/tcp.h"

namespace speedup_node::testutil {

// Reads to end of stream, then writes "echo:" and what came, then closes: an
// answer arrives only when the client's half-close got through.
void EchoAfterEof(base::TcpConn& conn);
// Reads an HTTP request head: up to its empty line, the end of the stream,
// an error or 64 KiB. `complete`, when given, says whether the empty line
// came.
std::string ReadRequestHead(base::TcpConn& conn, bool* complete = nullptr);
// Reads an HTTP request head and answers with a small HTTP/1.0 page.
void HttpHello(base::TcpConn& conn);
inline constexpr const char* kHelloBody = "hello from the test peer\n";
// Reads and discards until end of stream or an error; never writes.
void Silent(base::TcpConn& conn);
// Reads to end of stream and then keeps the connection open, sending
// nothing, until the other side resets it or the server stops: a
// destination that does not answer a client's end with its own.
void HoldAfterEof(base::TcpConn& conn);
// Resets the connection once the first bytes have come (at once, the
// reset could beat the connect).
void ResetOnData(base::TcpConn& conn);

}  // namespace speedup_node::testutil
