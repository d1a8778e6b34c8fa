// One client connection from its admission until its pair is established:
// the request, the checks, the onward connection and the answer. Runs on a
// short-lived thread of its own (detached_thread.h); every wait in it has a
// limit. The established pair is returned; the node hands it to a relay
// loop.
//
// A client has shown the key once its request has the shape the probe
// gives it (request.h). Before that a refusal is answered with the decode
// error code and no text, so that the answer is no longer than a success
// and a client without the key learns no more keystream from it than from
// a success; the reason goes to the node's log only. After that, refusals
// carry their text, which the probe's users rely on.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/conn.h"
#include "tool/speedup_node/admission.h"
#include "tool/speedup_node/log_summary.h"
#include "tool/speedup_node/policy.h"
#include "tool/speedup_node/relay.h"

namespace speedup_node {

// Kinds of warnings summarised at most once a second (log_summary.h).
inline constexpr std::string_view kRefusedRequests = "refused requests";
inline constexpr std::string_view kRefusedConnections = "refused connections";
inline constexpr std::string_view kAcceptErrors = "accept errors";

struct SessionSettings {
  // From accept to a complete request; a silent client is dropped after it.
  std::chrono::milliseconds request_timeout{3000};
  // Direct dials of a destination. Dials of a next node use the dialer's
  // own limits.
  std::chrono::milliseconds dial_timeout{3000};
};

// The connections of sessions still in their handshake, so that a
// stopping node can wake them. A session removes a connection before
// closing it or handing it over, so every one in the set is open.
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

// What a session needs of its node.
struct SessionContext {
  const SessionSettings* settings = nullptr;
  const Policy* policy = nullptr;
  ConnRegistry* registry = nullptr;
  LogSummary* summary = nullptr;
  int session_limit = 0;  // for the refusal's text: AdmissionLimits::per_session
};

// Serves one admitted client until its pair is established, which it
// returns with the client's ticket, or until it is refused (nullptr). What
// it does not return it closes. `start_ns` is base::MonotonicNanos() at
// accept.
std::unique_ptr<RelayPair> Establish(std::unique_ptr<base::Conn> client, Admission::Ticket ticket,
                                     int64_t start_ns, const SessionContext& context);

}  // namespace speedup_node
