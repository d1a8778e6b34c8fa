// A GA relay node: accepts TCP connections, answers the GA handshake and
// relays each accepted connection onward, either through further nodes or
// straight to its destination.
//
// Per connection: one request is read through a fresh RC4 pair within
// request_timeout; a destination on the block list is refused with the
// blacklist error code; while more than one hop remains the first of them
// is dialed as the next node and handed the rest (so one node can stand for
// several hops), with one hop left the destination is dialed directly. The
// verdict goes back through the same RC4 pair, and after a success the
// bytes pass unchanged both ways until both directions have ended.
//
// The onward handshake is done by proxy::DialPath and so uses the dialer's
// process-wide key (proxy::SetHandshakeKey), which must equal the node's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/tcp.h"
#include "tool/speedup_node/session.h"

namespace speedup_node {

struct Options {
  std::string listen = "127.0.0.1:10300";
  // The handshake key shared with the clients, 1 to 256 bytes. Never logged.
  std::string key;
  // Destinations refused, compared with the request's text as it is.
  std::vector<std::string> blocked;
  // From accept to a complete request; a silent client is dropped after it.
  std::chrono::milliseconds request_timeout{3000};
  // Direct dials of a destination. Dials of a next node use the dialer's
  // own limits.
  std::chrono::milliseconds dial_timeout{3000};
  // A relayed pair with no byte either way for this long is closed.
  std::chrono::milliseconds idle_timeout{60000};
  // Connections served at once; further ones are closed on accept.
  int max_connections = 256;
};

// "a:1, b:2" -> {"a:1", "b:2"}: comma-separated, blanks around items
// dropped, empty items skipped.
std::vector<std::string> ParseBlockList(std::string_view text);

class Node {
 public:
  // Checks the options, listens and starts accepting on a thread of its own.
  static std::pair<std::unique_ptr<Node>, base::Error> Start(Options options);

  // Stops as Stop does.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The address listened on (the real port when the option asked for 0).
  base::NetAddr Addr() const { return addr_; }

  // Connections being served right now.
  int ActiveConnections() const;

  // Closes the listener, cuts off every connection being served and waits
  // for their threads to finish. A connection in the middle of an onward
  // dial finishes that dial first, so this can take up to the dial limits.
  // Safe to call more than once.
  void Stop();

 private:
  Node(Options options, std::unique_ptr<base::TcpListener> listener);
  void AcceptLoop();
  void Launch(std::unique_ptr<base::Conn> conn);

  const int max_connections_;
  SessionSettings settings_;
  std::unique_ptr<base::TcpListener> listener_;
  base::NetAddr addr_;
  ConnRegistry registry_;

  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex stop_mu_;  // serialises Stop

  mutable std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
};

}  // namespace speedup_node
