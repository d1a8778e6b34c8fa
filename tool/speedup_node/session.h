// One client connection from its request until its pair is established:
// the checks, the onward connection and the answer. Runs on a short-lived
// thread of its own (detached_thread.h); every wait in it has a limit. The
// established pair is returned; the node hands it to a relay loop.
//
// A client reaches this point once its request has the shape the probe
// gives it (request.h): it has shown the key. Until then it is a stranger
// (doorway.h), refused with the decode error code and no text. From here
// on refusals carry their text, which the probe's users rely on: a request
// seen before (replay_cache.h) is refused with the next-hop code and says
// so.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/conn.h"
#include "secure_connection/cipher.h"
#include "tool/speedup_node/admission.h"
#include "tool/speedup_node/log_summary.h"
#include "tool/speedup_node/policy.h"
#include "tool/speedup_node/relay.h"
#include "tool/speedup_node/replay_cache.h"
#include "tool/speedup_node/request.h"

namespace speedup_node {

// Kinds of warnings summarised at most once a second (log_summary.h).
inline constexpr std::string_view kRefusedRequests = "refused requests";
inline constexpr std::string_view kRefusedConnections = "refused connections";
inline constexpr std::string_view kAcceptErrors = "accept errors";

struct SessionSettings {
  // Also the limit for writing the answer.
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
  ReplayCache* replays = nullptr;
  ConnRegistry* registry = nullptr;
  LogSummary* summary = nullptr;
  int session_limit = 0;  // for the refusal's text: AdmissionLimits::per_session
};

// An admitted client whose request has been read.
struct Greeted {
  std::unique_ptr<base::Conn> client;
  // The client's keystreams: the incoming one past the request, the
  // outgoing one for the answer.
  std::unique_ptr<secure_connection::Cipher> cipher;
  NodeRequest request;
  Admission::Ticket ticket;
  int64_t start_ns = 0;  // base::MonotonicNanos() at accept
};

// Serves one admitted client until its pair is established, which it
// returns with the client's ticket, or until it is refused (nullptr). What
// it does not return it closes.
std::unique_ptr<RelayPair> Establish(Greeted greeted, const SessionContext& context);

}  // namespace speedup_node
