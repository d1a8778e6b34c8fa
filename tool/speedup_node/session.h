// One client connection from accept to close: the handshake, the onward
// connection and the relay.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/conn.h"

namespace speedup_node {

struct SessionSettings {
  std::string key;
  std::set<std::string> blocked;  // destinations refused, as clients name them
  std::chrono::milliseconds request_timeout{3000};
  std::chrono::milliseconds dial_timeout{3000};
  std::chrono::milliseconds idle_timeout{60000};
};

// The connections of live sessions, so that a stopping node can cut them
// off. A session removes a connection before closing it, so every one in
// the set is open.
class ConnRegistry {
 public:
  // False once the node is stopping: the caller gives up the connection.
  bool Add(base::Conn& conn);
  void Remove(base::Conn& conn);
  // Refuses further connections and ends both directions of every one in
  // the set, which wakes whatever waits on them.
  void ShutdownAll();

 private:
  std::mutex mu_;
  bool stopping_ = false;
  std::set<base::Conn*> conns_;
};

// Serves one accepted client to the end and closes everything it opened.
// Writes one log line with the outcome.
void Serve(std::unique_ptr<base::Conn> client, const SessionSettings& settings,
           ConnRegistry& registry);

}  // namespace speedup_node
