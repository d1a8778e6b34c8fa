// How many connections the node serves: in all, per client address and
// per session id. A connection holds a Ticket from accept until its relay
// (or its refusal) is over; dropping the ticket gives its places back. A
// relay whose client has ended its side gives its place under the client's
// address back early (LeaveSource): it no longer stands for a client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock.h"

namespace speedup_node {

struct AdmissionLimits {
  int total = 256;
  int per_source = 32;
  // Entry and exit on one node put one session id in service twice; no
  // path the probe builds needs a third.
  int per_session = 2;
};

class Admission {
 public:
  explicit Admission(AdmissionLimits limits) : limits_(limits) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept { *this = std::move(other); }
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { Release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    // Puts `session` in service for this connection; false when it is in
    // service limits.per_session times already.
    bool AddSession(const std::string& session);
    // Gives back the ticket's place under its source and keeps the others,
    // for a connection whose client has ended its side while the rest of
    // the exchange goes on; safe to call more than once.
    void LeaveSource() noexcept;

   private:
    friend class Admission;
    void Release() noexcept;
    Admission* owner_ = nullptr;
    std::string source_;
    bool in_source_ = false;  // the place under source_ is still held
    std::string session_;
  };

  enum class Verdict { kAdmitted, kNodeFull, kSourceFull };
  // A ticket for a connection from `source` (the client's IP), unless the
  // node or that source is at its limit.
  std::pair<Ticket, Verdict> Admit(const std::string& source);

  int Active() const;
  int ActiveFrom(const std::string& source) const;
  const AdmissionLimits& limits() const { return limits_; }

  // Waits until a ticket is given back, Interrupt is called, or `deadline`.
  void WaitForRelease(base::MonoTime deadline);
  void Interrupt();

 private:
  void LeaveSourceLocked(const std::string& source) noexcept;

  const AdmissionLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  uint64_t releases_ = 0;
  int active_ = 0;
  std::map<std::string, int> per_source_;
  std::map<std::string, int> per_session_;
};

}  // namespace speedup_node
