// How many connections the node serves: in all, per client address, per
// network of client addresses and per session id. A connection holds a
// Ticket from its complete request (before that it is a stranger,
// stranger_budget.h) until its relay or its refusal is over; dropping the
// ticket gives its places back.
//
// A client's network is its IPv4 /24 or IPv6 /64 (an IPv4-mapped address
// counting as IPv4): what one host or site commonly holds. It gets
// kSourcesPerBlock times the per-address limit, room for a few honest
// neighbours, so that a client with many addresses of one network gets no
// more than that. A relay whose client has ended its side gives its places
// under the client's address and network back early (LeaveSource): it no
// longer stands for a client.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "tool/speedup_node/address_list.h"

namespace speedup_node {

inline constexpr int kIpv4BlockBits = 24;
inline constexpr int kIpv6BlockBits = 64;
inline constexpr int kSourcesPerBlock = 4;

// The network `source` is counted under.
AddressRule SourceBlock(const Ip& source);

struct AdmissionLimits {
  int total = 256;
  int per_source = 32;
  int per_block = kSourcesPerBlock * 32;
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
    // service limits.per_session times already, in any case of its letters.
    bool AddSession(const std::string& session);
    // Gives back the ticket's place under its source and keeps the others,
    // for a connection whose client has ended its side while the rest of
    // the exchange goes on; safe to call more than once.
    void LeaveSource() noexcept;

   private:
    friend class Admission;
    void Release() noexcept;
    Admission* owner_ = nullptr;
    Ip source_;
    bool in_source_ = false;  // the places under source_ and its network are still held
    std::string session_;     // as compared: SessionKey
  };

  enum class Verdict { kAdmitted, kNodeFull, kSourceFull, kBlockFull };
  // A ticket for a connection from `source` (the client's address), unless
  // the node, that address or its network is at its limit.
  std::pair<Ticket, Verdict> Admit(const Ip& source);

  int Active() const;
  int ActiveFrom(const Ip& source) const;
  int ActiveFromBlock(const Ip& source) const;
  const AdmissionLimits& limits() const { return limits_; }

 private:
  void LeaveSourceLocked(const Ip& source) noexcept;

  const AdmissionLimits limits_;
  mutable std::mutex mu_;
  int active_ = 0;
  // Entries are erased at zero, so the maps hold only what is in service.
  std::map<Ip, int> per_source_;
  std::map<Ip, int> per_block_;
  std::map<std::string, int> per_session_;
};

}  // namespace speedup_node
