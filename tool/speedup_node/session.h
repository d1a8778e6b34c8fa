// One client connection from accept to close: the handshake, the onward
// connection and the relay.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/tcp.h"

namespace speedup_node {

struct SessionSettings {
  std::string key;
  std::set<std::string> blocked;  // destinations refused, as clients name them
  std::chrono::milliseconds request_timeout{3000};
  std::chrono::milliseconds dial_timeout{3000};
  std::chrono::milliseconds idle_timeout{60000};
};

// The sockets of live sessions, so that a stopping node can cut them off.
// A session removes a socket before closing it, so a number in the set is
// always one of ours.
class SocketRegistry {
 public:
  // False once the node is stopping: the caller gives up the socket.
  bool Add(int fd);
  void Remove(int fd);
  // Refuses further sockets and shuts down every one in the set, which
  // wakes whatever waits on them.
  void ShutdownAll();

 private:
  std::mutex mu_;
  bool stopping_ = false;
  std::set<int> fds_;
};

// Serves one accepted client to the end and closes everything it opened.
// Writes one log line with the outcome.
void Serve(std::unique_ptr<base::TcpConn> client, const SessionSettings& settings,
           SocketRegistry& registry);

}  // namespace speedup_node
