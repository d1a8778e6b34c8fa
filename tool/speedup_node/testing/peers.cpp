#include "tool/speedup_node/testing/peers.h"

#include <poll.h>

#include <array>
#include <string>

namespace speedup_node::testutil {

// Each behaviour ends its connection on the first failure: what the test
// checks is what the node made of it.

void EchoAfterEof(base::TcpConn& conn) {
  (void)conn.SetDeadline(base::Now() + std::chrono::seconds(20));
  std::string data;
  if (base::ReadAll(conn, data).err) return;
  (void)base::WriteString(conn, "echo:" + data);
}

std::string ReadRequestHead(base::TcpConn& conn, bool* complete) {
  std::string head;
  std::array<uint8_t, 1024> buf;
  bool ended = false;
  while (!ended && head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    const base::IoResult r = conn.Read(buf);
    head.append(reinterpret_cast<const char*>(buf.data()), r.n);
    ended = static_cast<bool>(r.err);
  }
  if (complete != nullptr) *complete = head.find("\r\n\r\n") != std::string::npos;
  return head;
}

void HttpHello(base::TcpConn& conn) {
  (void)conn.SetDeadline(base::Now() + std::chrono::seconds(20));
  bool complete = false;
  (void)ReadRequestHead(conn, &complete);
  if (!complete) return;
  const std::string body = kHelloBody;
  (void)base::WriteString(conn, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
}

void Silent(base::TcpConn& conn) {
  std::array<uint8_t, 4096> buf;
  (void)conn.SetDeadline(base::Now() + std::chrono::seconds(60));
  while (!conn.Read(buf).err) {
  }
}

void HoldAfterEof(base::TcpConn& conn) {
  (void)conn.SetDeadline(base::Now() + std::chrono::seconds(20));
  std::array<uint8_t, 4096> buf;
  while (!conn.Read(buf).err) {
  }
  // Asking for no event still wakes on a hang-up: a reset from the other
  // side, or both directions shut by the server's stop.
  pollfd hangup{conn.fd(), 0, 0};
  (void)poll(&hangup, 1, 20000);
}

void ResetOnData(base::TcpConn& conn) {
  std::array<uint8_t, 1> buf;
  (void)conn.SetDeadline(base::Now() + std::chrono::seconds(20));
  (void)conn.Read(buf);
  (void)conn.CloseReset();
}

}  // namespace speedup_node::testutil
