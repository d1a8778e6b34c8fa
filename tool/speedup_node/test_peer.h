// Loopback TCP peers for tests: a destination behind the node whose
// behaviour the test picks, started and stopped by the test itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/tcp.h"

namespace speedup_node::testing {

class TestPeer {
 public:
  using Handler = std::function<void(base::TcpConn&)>;

  // Listens on 127.0.0.1 on a free port and runs `handler` for every
  // connection on a thread of its own; the connection closes after it.
  static std::unique_ptr<TestPeer> Start(Handler handler);
  // Closes the listener, shuts down open connections, joins every thread.
  ~TestPeer();

  std::string Addr() const { return addr_; }
  int Accepted() const { return accepted_.load(); }
  // Connections whose handler has not finished.
  int Active() const { return active_.load(); }

 private:
  TestPeer(Handler handler, std::unique_ptr<base::TcpListener> listener);
  void AcceptLoop();

  Handler handler_;
  std::unique_ptr<base::TcpListener> listener_;
  std::string addr_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> active_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::set<int> fds_;
  std::vector<std::thread> workers_;
};

// Reads to end of stream, then writes "echo:" and what came, then closes: an
// answer arrives only when the client's half-close got through.
void EchoAfterEof(base::TcpConn& conn);
// Reads an HTTP request head and answers with a small HTTP/1.0 page.
void HttpHello(base::TcpConn& conn);
inline constexpr const char* kHelloBody = "hello from the test peer\n";
// Reads and discards until end of stream or an error; never writes.
void Silent(base::TcpConn& conn);
// Resets the connection once the first bytes have come (at once, the
// reset could beat the connect).
void ResetOnData(base::TcpConn& conn);

// A loopback address where nothing listens (a port just freed).
std::string ClosedAddr();

// Open descriptors of this process.
int CountOpenFds();

}  // namespace speedup_node::testing
