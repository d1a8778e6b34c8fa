// Where every connection waits until it has shown the key: one event-loop
// thread that accepts, reads each client's request as its bytes arrive
// (request_reader.h) and hands on only a complete request of the expected
// shape. Until then a connection is a stranger: it costs its descriptor and
// a small record, and a buffer only once its bytes arrive; no thread.
//
// Strangers have their own budget (stranger_budget.h) and the request
// limit: a silent one is dropped when the limit passes, and one whose
// request has the wrong shape is answered with the decode error code and no
// text, so that the answer is no longer than a success and a client
// without the key learns no more keystream from it than from a success;
// the reason goes to the node's log only. After such an answer the
// connection is drained for a moment before it is closed, since closing
// with unread input would reset it and could destroy the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/poller.h"
#include "base/result.h"
#include "base/tcp.h"
#include "secure_connection/cipher.h"
#include "tool/speedup_node/log_summary.h"
#include "tool/speedup_node/request_reader.h"
#include "tool/speedup_node/session.h"
#include "tool/speedup_node/stranger_budget.h"

namespace speedup_node {

struct DoorwaySettings {
  // From accept to a complete request.
  std::chrono::milliseconds request_timeout{3000};
  StrangerLimits strangers;
};

class Doorway {
 public:
  // Takes a greeted client (its ticket still empty), on the doorway's
  // thread; whatever it does not keep it closes.
  using Handler = std::function<void(Greeted)>;

  // Starts the thread that watches `listener`, which must outlive the
  // doorway. The handshake key (proxy::HandshakeKey) must be set.
  static base::Result<std::unique_ptr<Doorway>> Start(base::TcpListener& listener,
                                                      const DoorwaySettings& settings,
                                                      LogSummary& summary, Handler handler);
  // Stops as Stop does.
  ~Doorway();
  Doorway(const Doorway&) = delete;
  Doorway& operator=(const Doorway&) = delete;

  // Connections waiting for their request (or drained after a refusal), as
  // of the loop's latest round.
  size_t Strangers() const { return published_.load(); }

  // Closes every stranger and ends the thread; safe to call more than
  // once. The process-wide stop request (base/stop.h) ends the loop too.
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
  };
  using Timer = std::pair<base::MonoTime, uint64_t>;

  Doorway(std::unique_ptr<base::Poller> poller, base::TcpListener& listener,
          const DoorwaySettings& settings, LogSummary& summary, Handler handler,
          std::unique_ptr<secure_connection::Cipher> key_cipher);
  void Run();
  void Accept();
  void Welcome(std::unique_ptr<base::TcpConn> conn);
  void OnReadable(uint64_t id);
  void Greet(uint64_t id, Stranger& s);
  void Refuse(uint64_t id, Stranger& s, const base::Error& why);
  void Drain(uint64_t id, Stranger& s);
  void Expire(base::MonoTime now);
  void Drop(uint64_t id);
  void PauseAccepting(base::MonoTime until);
  base::MonoTime NextTimer() const;

  const std::unique_ptr<base::Poller> poller_;
  base::TcpListener& listener_;
  const DoorwaySettings settings_;
  LogSummary& summary_;
  const Handler handler_;
  // Keystreams at their start; each client gets a copy.
  const std::unique_ptr<secure_connection::Cipher> key_cipher_;

  // The loop thread's own.
  StrangerBudget budget_;
  std::unordered_map<uint64_t, Stranger> strangers_;
  // Every stranger waits the same time, so the timers fall due in the
  // order they were set; those of strangers gone already are skipped.
  std::deque<Timer> requests_due_;
  std::deque<Timer> drains_due_;
  std::vector<uint8_t> scratch_;
  uint64_t next_id_ = 1;
  base::MonoTime accept_paused_until_{};

  std::atomic<size_t> published_{0};
  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;  // serialises Stop
  std::thread thread_;
};

}  // namespace speedup_node
