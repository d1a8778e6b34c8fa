// One of the node's event loops: it accepts from the node's listener (which
// every loop shares), holds its strangers until their requests are
// complete, establishes each admitted client's onward connection
// (session.h) and relays the pairs it established (relays.h), all on its
// own thread, with no hand-over to another.
//
// Until its request is complete a connection is a stranger: it costs its
// descriptor and a small record, and a buffer only once its bytes arrive;
// no thread. Strangers have their own budget, shared by the loops
// (stranger_room.h), which a client whose request came with its connection
// never enters, and the request limit: a silent one is
// dropped when the limit passes, and one whose request has the wrong shape
// is answered with the decode error code and no text, so that the answer
// is no longer than a success and a client without the key learns no more
// keystream from it than from a success; the reason goes to the node's log
// only. After such an answer the connection is drained for a moment before
// it is closed, since closing with unread input would reset it and could
// destroy the answer.
//
// A complete request of the expected shape is admitted by the node
// (admission.h, shared by every loop); the loop then runs its session and,
// once established, its relay. Every wait is the loop's: readiness, the
// connections' deadlines as its timers, and name lookups answered on the
// loop (NameLookups, base/loop_resolver.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/loop_resolver.h"
#include "base/poller.h"
#include "base/resolver.h"
#include "base/result.h"
#include "base/tcp.h"
#include "secure_connection/cipher.h"
#include "tool/speedup_node/log_summary.h"
#include "tool/speedup_node/relays.h"
#include "tool/speedup_node/request_reader.h"
#include "tool/speedup_node/session.h"
#include "tool/speedup_node/stranger_budget.h"
#include "tool/speedup_node/stranger_room.h"

namespace speedup_node {

struct LoopSettings {
  // From accept to a complete request.
  std::chrono::milliseconds request_timeout{3000};
  RelayLoopOptions relaying;
};

// What a loop needs of its node, all of it shared by every loop.
struct LoopShared {
  base::TcpListener* listener = nullptr;
  LogSummary* summary = nullptr;
  StrangerRoom* strangers = nullptr;
  const SessionContext* sessions = nullptr;
  // Gives a greeted client its ticket (Greeted::ticket), or says why not
  // and returns false; from any loop at once.
  std::function<bool(Greeted&)> admit;
  // Names: looked up by `resolve` at once when set (answers that need no
  // waiting, as tests give), else by the loop's own resolver, which the
  // loop drives as it drives its connections.
  base::ResolveFunc resolve;
  std::vector<std::string> name_servers;  // for the loop's resolver; empty: the system's
};

class ServingLoop {
 public:
  // Starts the loop's thread. Everything `shared` points to must outlive
  // the loop. The handshake key (proxy::HandshakeKey) must be set.
  static base::Result<std::unique_ptr<ServingLoop>> Start(const LoopSettings& settings,
                                                          const LoopShared& shared);
  // Stops as Stop does.
  ~ServingLoop();
  ServingLoop(const ServingLoop&) = delete;
  ServingLoop& operator=(const ServingLoop&) = delete;

  // As of the loop's latest round: connections waiting for their request
  // (or drained after a refusal), pairs relayed, and pipes made for
  // splicing (in use or kept for later).
  size_t Strangers() const { return strangers_published_.load(); }
  size_t Relaying() const { return relays_published_.load(); }
  size_t Pipes() const { return pipes_published_.load(); }

  // Drops stranger `id` if this loop still holds it, logging `why`; from
  // another loop, which counted it out of the budget (StrangerRoom).
  void DropStranger(uint64_t id, std::string why);

  // Closes every connection it holds and ends the thread; safe to call
  // more than once. The process-wide stop request (base/stop.h) ends the
  // loop too.
  void Stop();

 private:
  struct Reading {
    explicit Reading(std::unique_ptr<secure_connection::Cipher> c)
        : cipher(std::move(c)), reader(*cipher) {}
    std::unique_ptr<secure_connection::Cipher> cipher;
    RequestReader reader;
  };
  struct Stranger {
    std::unique_ptr<base::TcpConn> conn;
    int64_t start_ns = 0;
    std::unique_ptr<Reading> reading;  // from its first byte
    uint32_t drained = 0;              // bytes taken after a refusal
    bool draining = false;
    bool watched = false;  // registered with the poller
    bool entered = false;  // counted in the strangers' budget
  };
  struct Established {
    std::unique_ptr<Session> session;
    base::MonoTime timer{};  // its entry in session_timers_, if any
    uint8_t interest[2] = {0, 0};
    bool watched[2] = {false, false};
  };
  using Timer = std::pair<base::MonoTime, uint64_t>;

  // Strangers other loops counted out of the budget, for this loop to
  // drop; closed once the loop stops.
  struct Mailbox {
    std::mutex mu;
    bool open = true;
    base::Poller* poller = nullptr;
    std::vector<std::pair<uint64_t, std::string>> drops;
  };
  class Lookups : public NameLookups {
   public:
    explicit Lookups(ServingLoop& loop) : loop_(loop) {}
    std::optional<LookupAnswer> Start(uint64_t session, const std::string& host,
                                      base::MonoTime deadline) override;

   private:
    ServingLoop& loop_;
  };

  ServingLoop(std::unique_ptr<base::Poller> poller, std::unique_ptr<base::LoopResolver> resolver,
              const LoopSettings& settings, const LoopShared& shared,
              std::unique_ptr<secure_connection::Cipher> key_cipher);
  void Run();
  void OnEvent(const base::Poller::Event& ev);
  void Accept();
  void Welcome(std::unique_ptr<base::TcpConn> conn);
  void OnReadable(uint64_t id);
  // `behind`: what the client sent after its request, in the same read.
  void Greet(uint64_t id, Stranger& s, std::span<const uint8_t> behind);
  void Refuse(uint64_t id, Stranger& s, const base::Error& why);
  void Drain(uint64_t id, Stranger& s);
  void Expire(base::MonoTime now);
  void Drop(uint64_t id);
  void PauseAccepting(base::MonoTime until);
  base::MonoTime NextTimer() const;
  void TakeDrops();
  void OnResolved(uint64_t session, LookupAnswer answer);
  void CancelLookup(uint64_t session);
  void DropVictim(const StrangerRoom::Victim& victim, const std::string& why);
  // Brings the poller and the timers in line with what session `id` now
  // waits for, and moves an ended session on: to the relays, or closed.
  void Sync(uint64_t id);
  void EndSession(uint64_t id, Established& e);

  const std::unique_ptr<base::Poller> poller_;
  // Null when names are looked up by LoopShared::resolve.
  const std::unique_ptr<base::LoopResolver> resolver_;
  const LoopSettings settings_;
  const LoopShared shared_;
  base::TcpListener& listener_;
  LogSummary& summary_;
  // Keystreams at their start; each client gets a copy.
  const std::unique_ptr<secure_connection::Cipher> key_cipher_;
  std::shared_ptr<Mailbox> mailbox_;
  Lookups lookups_;

  // The loop thread's own. A stranger keeps its id (StrangerRoom::NewId)
  // as a session, so its registration carries over; tags are id * 2 + side.
  std::unordered_map<uint64_t, Stranger> strangers_;
  // Every stranger waits the same time, so the timers fall due in the
  // order they were set; those of strangers gone already are skipped.
  std::deque<Timer> requests_due_;
  std::deque<Timer> drains_due_;
  std::unordered_map<uint64_t, Established> sessions_;
  std::set<Timer> session_timers_;
  // The lookup each session waits for, by session id.
  std::unordered_map<uint64_t, base::LoopResolver::LookupId> lookups_pending_;
  Relays relays_;
  std::vector<uint8_t> scratch_;
  base::MonoTime accept_paused_until_{};

  std::atomic<size_t> strangers_published_{0};
  std::atomic<size_t> relays_published_{0};
  std::atomic<size_t> pipes_published_{0};
  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;  // serialises Stop
  std::thread thread_;
};

}  // namespace speedup_node
