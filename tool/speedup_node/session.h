// One client connection from its request until its pair is established:
// the checks, the onward connection and the answer, as a state machine on
// the loop that read the request (serving_loop.h). Nothing in it waits:
// each step is taken when the loop reports a connection ready, a lookup
// answered or the session's deadline passed, and every step has a limit.
//
//   checks:   a request seen before (replay_cache.h), the session id's
//             limit; then the destination, and for a next node also the
//             next hop, looked up (NameLookups) and checked by address
//             (policy.h);
//   dial:     a connect without waiting to each address the policy let
//             through, in order, until one takes it, all within the dial
//             limit (dial_timeout for a destination, proxy::kDialTimeout
//             for a next node);
//   onward:   for a next node, the GA handshake of our own
//             (proxy::GaClientHandshake) within proxy::kHandshakeTimeout;
//             bytes the next node sent right behind its answer are the
//             application's and go to the client after ours;
//   answer:   written within request_timeout; then the pair is relayed.
//
// The checks, the dial and the onward handshake share one limit counted
// from the request (AnswerWithin), shorter for a node nearer the
// destination. Counting from the request, not the accept, gives a client
// that took its time to send it (a stranger may take 3 s) the whole limit.
// A client waits proxy::kHandshakeTimeout for its answer, and so does each
// node for the next one: were every node to wait as long as its client,
// the node that knows why a route failed would answer after everyone before
// it had given up, and the client would learn only that the first node was
// late.
//
// A client reaches this point once its request has the shape the probe
// gives it (request.h): it has shown the key. Until then it is a stranger
// (serving_loop.h), refused with the decode error code and no text. From
// here on refusals carry their text, which the probe's users rely on; after
// one the client is drained for a moment before the close (a timed state,
// not a wait), since closing with unread input would reset the connection
// and could destroy the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "L1_proxy/pkg/proxy/ga_client.h"
#include "base/address.h"
#include "base/clock.h"
#include "base/conn.h"
#include "base/result.h"
#include "base/tcp.h"
#include "secure_connection/cipher.h"
#include "tool/speedup_node/admission.h"
#include "tool/speedup_node/log_summary.h"
#include "tool/speedup_node/policy.h"
#include "tool/speedup_node/relays.h"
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
  // own limits. Both end sooner when the answer is due (AnswerWithin).
  std::chrono::milliseconds dial_timeout{3000};
};

// How long a node has, from a client's request, to look up, dial and hand
// on its route and to have the answer ready: 2 s when the destination comes
// next, 400 ms more for each node after this one, never more than 2.8 s, so
// that on a route of up to three nodes each answer reaches the one before
// it in time, and the first node's reaches a client that waits 3 s.
inline constexpr std::chrono::milliseconds kLastNodeAnswersWithin{2000};
inline constexpr std::chrono::milliseconds kEachNodeFurtherOn{400};
inline constexpr std::chrono::milliseconds kAnswerWithinAtMost{2800};
constexpr std::chrono::milliseconds AnswerWithin(size_t nodes_further_on) {
  if (nodes_further_on >= 2) return kAnswerWithinAtMost;
  return kLastNodeAnswersWithin + kEachNodeFurtherOn * static_cast<int64_t>(nodes_further_on);
}
static_assert(AnswerWithin(2) >= AnswerWithin(1) + kEachNodeFurtherOn);

// A lookup's outcome: addresses with port 0, or the resolver's error.
using LookupAnswer = base::Result<std::vector<base::SockAddr>>;

// How a session has its names looked up, on its loop.
class NameLookups {
 public:
  virtual ~NameLookups() = default;
  // The answer now, when it can be had without waiting; else nothing, and
  // the loop gives the answer to session `session` later
  // (Session::OnLookup). A session's new lookup replaces its earlier one,
  // whose answer then never comes.
  virtual std::optional<LookupAnswer> Start(uint64_t session, const std::string& host,
                                            base::MonoTime deadline) = 0;
};

// What a session needs of its node.
struct SessionContext {
  const SessionSettings* settings = nullptr;
  const Policy* policy = nullptr;
  ReplayCache* replays = nullptr;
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
  // Bytes the client sent right behind its request, read with it: the
  // application's, for the destination.
  std::vector<uint8_t> behind;
  Admission::Ticket ticket;
  int64_t start_ns = 0;  // base::MonotonicNanos() at accept
};

class Session {
 public:
  static constexpr int kClient = 0;
  static constexpr int kUpstream = 1;

  // `context` and `lookups` must outlive the session; `id` names it to
  // `lookups`.
  Session(uint64_t id, Greeted greeted, const SessionContext& context, NameLookups& lookups);
  // Closes what it still holds; the loop must have stopped watching it.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Makes the checks and goes as far as it can without waiting.
  void Begin(base::MonoTime now);
  // Moves on with what `ready` (Poller bits) on `side` allows.
  void OnReady(int side, uint32_t ready, base::MonoTime now);
  // The answer to the lookup this session waits for; one that comes too
  // late is ignored.
  void OnLookup(LookupAnswer answer, base::MonoTime now);
  // Ends the session for a client that has gone (an error or hang-up on
  // its connection while nothing was asked of it).
  void ClientGone(base::MonoTime now);
  // Moves on when the deadline has passed by `now`.
  void OnTime(base::MonoTime now);

  // What the loop watches for: Poller bits on each side (0: nothing, or
  // no connection there), and when the current step runs out of time.
  uint32_t Interest(int side) const;
  // The connection on `side`, or nullptr; it may change after each call.
  base::Conn* conn(int side) const;
  base::MonoTime Deadline() const { return deadline_; }

  // Over: refused, failed or established. Once over, the connections are
  // left for the loop to stop watching; then TakePair gives the
  // established pair (nullptr otherwise) and the session closes the rest.
  bool Over() const { return state_ == State::kOver; }
  std::unique_ptr<RelayPair> TakePair();
  // Onward connections given up since the last call (an address that
  // refused, a failed handshake), still open: the loop stops watching
  // them and closes them.
  std::vector<std::unique_ptr<base::TcpConn>> TakeRetired() { return std::move(retired_); }

 private:
  enum class State { kLookup, kDialing, kHandshake, kAnswering, kLingering, kOver };

  void Resolve(std::string_view target, Policy::Role role, base::MonoTime now);
  void Judged(const Policy::Verdict& verdict, base::MonoTime now);
  void Dial(std::vector<base::SockAddr> addrs, std::chrono::milliseconds limit, base::MonoTime now);
  void TryNextAddress(base::MonoTime now);
  void AddressFailed(base::Error err, bool again, base::MonoTime now);
  void Connected(base::MonoTime now);
  void OnwardStep(uint32_t ready, base::MonoTime now);
  void OnwardFailed(base::Error err, base::MonoTime now);
  void Answer(uint8_t code, uint32_t errCode, std::string_view message,
              std::span<const uint8_t> after, base::MonoTime now);
  void AnswerStep(base::MonoTime now);
  void Answered(base::Error err, base::MonoTime now);
  void Refuse(uint32_t errCode, base::Error err, base::MonoTime now);
  void LingerStep();
  void CloseUpstream();
  void Finish() { state_ = State::kOver; }

  const uint64_t id_;
  const SessionContext& context_;
  NameLookups& lookups_;
  std::unique_ptr<base::Conn> client_;
  std::unique_ptr<secure_connection::Cipher> cipher_;
  NodeRequest request_;
  std::vector<uint8_t> behind_;
  Admission::Ticket ticket_;
  const int64_t start_ns_;
  base::NetAddr from_;
  // Every step before the answer ends by then (AnswerWithin).
  base::MonoTime answer_by_{};

  State state_ = State::kLookup;
  base::MonoTime deadline_{};

  // The target being looked up and checked.
  std::string target_;
  Policy::Role role_ = Policy::Role::kDestination;
  Policy::Lookup lookup_;

  // The dial: the addresses in turn, each attempt with its share of the
  // limit; the first address's error is the one reported.
  std::vector<base::SockAddr> addrs_;
  size_t next_addr_ = 0;
  int attempts_ = 0;  // at the current address: a connect that met itself is made again
  base::MonoTime dial_deadline_{};
  base::Error first_err_;
  base::DialOptions dial_options_;
  std::unique_ptr<base::TcpConn> upstream_;
  std::vector<std::unique_ptr<base::TcpConn>> retired_;

  // The onward handshake with a next node.
  std::optional<proxy::GaClientHandshake> onward_;
  size_t request_sent_ = 0;

  // What goes to the client: the answer, then any bytes the next node
  // sent behind its own; and how a refusal ends.
  std::vector<uint8_t> out_;
  size_t out_sent_ = 0;
  size_t answered_with_ = 0;  // of which the next node's
  bool refusing_ = false;
  uint32_t refusal_code_ = 0;
  base::Error refusal_;
  size_t lingered_ = 0;

  bool established_ = false;
};

}  // namespace speedup_node
