// A GA relay node: accepts TCP connections, answers the GA handshake and
// relays each accepted connection onward, either through further nodes or
// straight to its destination.
//
// Serving model: a fixed set of event-loop threads (serving_loop.h), one
// per core by default (-loops), shares the listener. Each loop accepts,
// holds its connections until their requests are complete (a stranger
// costs a descriptor and a small record, no thread; strangers have a
// budget of their own, -strangers, stranger_budget.h), then establishes
// each admitted client's onward connection as a state machine on the loop
// (session.h) and relays the pair (relays.h). A complete request of the
// expected shape is admitted node-wide (-max in all, -per-source per client
// address and a multiple of it per client network). No connection gets a
// thread; a connection that cannot get a descriptor or memory is refused
// with a warning and the node goes on. Names are looked up by each loop's
// own resolver (base/loop_resolver.h), driven like its connections.
//
// Per connection: one request is read through a fresh RC4 pair within
// request_timeout and checked for its shape; a request seen recently is
// refused as a replay (replay_cache.h); the session id may be in service a
// few times at once; the destination and the next hop are checked by
// address against the node's policy (policy.h); while more than one hop
// remains the first of them is dialed as the next node and handed the rest
// (so one node can stand for several hops), with one hop left the
// destination is dialed directly. The verdict goes back through the same
// RC4 pair, and after a success the bytes pass unchanged both ways.
//
// Both the handshakes the node answers and those it makes onward (through
// proxy::DialPath) use the dialer's process-wide key (handshake_key.h),
// which the program sets and checks once at start.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/resolver.h"
#include "base/result.h"
#include "base/tcp.h"
#include "tool/speedup_node/address_list.h"
#include "tool/speedup_node/admission.h"
#include "tool/speedup_node/log_summary.h"
#include "tool/speedup_node/policy.h"
#include "tool/speedup_node/relays.h"
#include "tool/speedup_node/replay_cache.h"
#include "tool/speedup_node/serving_loop.h"
#include "tool/speedup_node/session.h"
#include "tool/speedup_node/stranger_room.h"

namespace speedup_node {

struct Options {
  std::string listen = "127.0.0.1:10300";
  // Where the node may relay, destinations and next hops alike. Without
  // it, a node listening on loopback may relay to loopback, and a node
  // listening on any other address does not start (ErrAllowListNeeded).
  std::optional<AddressList> allow;
  // Destinations refused with the blacklist code.
  AddressList block;
  // From accept to a complete request; a silent client is dropped after it.
  std::chrono::milliseconds request_timeout{3000};
  // Connections waiting for their request at once (stranger_budget.h);
  // beyond it a random one of them is dropped for a new one.
  int max_strangers = 1024;
  // Direct dials of a destination. Dials of a next node use the dialer's
  // own limits. Both end sooner when the answer is due (AnswerWithin,
  // session.h).
  std::chrono::milliseconds dial_timeout{3000};
  // A relayed pair with no byte either way for this long is cut.
  std::chrono::milliseconds idle_timeout{60000};
  // The same once the client has ended its side (the shorter one applies).
  std::chrono::milliseconds half_close_timeout{2000};
  // Connections served at once, in all and per client address (and
  // kSourcesPerBlock times that per client network, admission.h); further
  // ones are closed once their request has come.
  int max_connections = 256;
  int max_per_source = 32;
  // How often one session id may be in service at once.
  int max_per_session = 2;
  // Event-loop threads that serve connections (0: one per core), and the
  // pipes each may splice through (0: copy every byte).
  int loops = 0;
  int relay_pipes = 16;
  // Looks up destinations and next hops at once, on the loop; empty means
  // each loop's own resolver, driven by the loop, asking `name_servers`
  // ("ip" or "ip:port"; empty: the system's configuration).
  base::ResolveFunc resolve;
  std::vector<std::string> name_servers;
  // Refusals and accept errors are summarised once per window.
  std::chrono::milliseconds log_window{1000};
};

// Start refuses a node that listens beyond loopback without an allow list:
// a default would open the host's own services to whoever reaches it.
extern const base::Error ErrAllowListNeeded;

class Node {
 public:
  // Checks the options, listens and starts the serving loops.
  static base::Result<std::unique_ptr<Node>> Start(Options options);

  // Stops as Stop does.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The address listened on (the real port when the option asked for 0).
  base::NetAddr Addr() const { return addr_; }
  // The lists in force, for the start-up line.
  const AddressList& Allow() const { return policy_->settings().allow; }
  const AddressList& Block() const { return policy_->settings().block; }

  // Connections being served right now (their request read), relayed ones
  // included.
  int ActiveConnections() const;
  // Connections waiting for their request, as of the loops' latest
  // rounds.
  size_t Strangers() const;
  // Of those being served, pairs being relayed.
  size_t Relaying() const;
  // Pipes the loops have made for splicing, in use or kept for later.
  size_t RelayPipes() const;
  // The serving loops running.
  size_t Loops() const { return loops_.size(); }

  // Stops every loop, which closes every connection it holds (strangers,
  // connections in their checks, lookup, dial or handshake, and relayed
  // pairs, cut). Safe to call more than once.
  void Stop();

 private:
  Node(Options options, std::unique_ptr<base::TcpListener> listener,
       std::unique_ptr<Policy> policy);
  base::Error Begin(int loops, const LoopSettings& settings, int strangers,
                    std::chrono::milliseconds window, const base::ResolveFunc& resolve,
                    const std::vector<std::string>& name_servers);
  bool Admit(Greeted& greeted);

  std::unique_ptr<base::TcpListener> listener_;
  const base::NetAddr addr_;
  const std::unique_ptr<Policy> policy_;
  SessionSettings settings_;
  Admission admission_;
  ReplayCache replays_;
  std::unique_ptr<LogSummary> summary_;
  std::unique_ptr<StrangerRoom> strangers_;
  SessionContext context_;
  LoopShared shared_;
  std::vector<std::unique_ptr<ServingLoop>> loops_;

  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;  // serialises Stop
};

// The loops a node runs for Options::loops (0: one per core, at least one).
int LoopsFor(int requested);

}  // namespace speedup_node
