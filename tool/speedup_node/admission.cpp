/*
 * Counts live connections for the node, each address, each network and each session id, with one
 * mutex guarding all the counts. Admit tests the limits and takes the places under one lock, then
 * hands them out as a move-only Ticket. AddSession can add a session place later, and LeaveSource
 * returns the address and network places early. Release returns what the ticket still holds
 * through a plain pointer, so an Admission must outlive its tickets.
 */
#include "tool/speedup_node/admission.h"

#include <netinet/in.h>

#include "tool/speedup_node/request.h"

namespace speedup_node {
namespace {

int Count(const std::map<Ip, int>& counts, const Ip& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

void Decrement(std::map<Ip, int>& counts, const Ip& key) {
  if (auto it = counts.find(key); it != counts.end()) {
    if (--it->second == 0) counts.erase(it);
  }
}

}  // namespace

AddressRule SourceBlock(const Ip& source) {
  AddressRule block;
  block.prefix_bits = source.family == AF_INET    ? kIpv4BlockBits
                      : source.family == AF_INET6 ? kIpv6BlockBits
                                                  : 0;
  block.net = source.Prefix(block.prefix_bits);
  return block;
}

Admission::Ticket& Admission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The places held so far go back first, because the next lines overwrite the fields Release
    // needs to find them.
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    source_ = other.source_;
    in_source_ = std::exchange(other.in_source_, false);
    session_ = std::move(other.session_);
  }
  return *this;
}

bool Admission::Ticket::AddSession(const std::string& session) {
  if (owner_ == nullptr || !session_.empty()) return false;
  std::string key = SessionKey(session);
  std::lock_guard<std::mutex> lock(owner_->mu_);
  int& count = owner_->per_session_[key];
  if (count >= owner_->limits_.per_session) {
    // For a new id, operator[] has just made this entry, so under a per_session limit of 0 the
    // refusal has to erase it again.
    if (count == 0) owner_->per_session_.erase(key);
    return false;
  }
  ++count;
  session_ = std::move(key);
  return true;
}

void Admission::Ticket::LeaveSource() noexcept {
  if (owner_ == nullptr || !in_source_) return;
  std::lock_guard<std::mutex> lock(owner_->mu_);
  owner_->LeaveSourceLocked(source_);
  in_source_ = false;
}

void Admission::Ticket::Release() noexcept {
  if (owner_ == nullptr) return;
  // With owner_ cleared, a repeated Release returns at the check above and takes nothing off
  // twice.
  Admission* owner = std::exchange(owner_, nullptr);
  std::lock_guard<std::mutex> lock(owner->mu_);
  --owner->active_;
  if (std::exchange(in_source_, false)) owner->LeaveSourceLocked(source_);
  if (!session_.empty()) {
    if (auto it = owner->per_session_.find(session_); it != owner->per_session_.end()) {
      if (--it->second == 0) owner->per_session_.erase(it);
    }
  }
}

std::pair<Admission::Ticket, Admission::Verdict> Admission::Admit(const Ip& source) {
  const Ip block = SourceBlock(source).net;
  std::lock_guard<std::mutex> lock(mu_);
  // The three checks come before the first increment, so a refusal leaves the counts as they were.
  // A full node answers kNodeFull even to an address that is also at its own limit.
  if (active_ >= limits_.total) return {Ticket(), Verdict::kNodeFull};
  if (Count(per_source_, source) >= limits_.per_source) return {Ticket(), Verdict::kSourceFull};
  if (Count(per_block_, block) >= limits_.per_block) return {Ticket(), Verdict::kBlockFull};
  ++per_source_[source];
  ++per_block_[block];
  ++active_;
  Ticket ticket;
  ticket.owner_ = this;
  ticket.source_ = source;
  ticket.in_source_ = true;
  return {std::move(ticket), Verdict::kAdmitted};
}

// The caller holds mu_, which is not recursive, so this must not lock it.
void Admission::LeaveSourceLocked(const Ip& source) noexcept {
  Decrement(per_source_, source);
  Decrement(per_block_, SourceBlock(source).net);
}

int Admission::Active() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_;
}

int Admission::ActiveFrom(const Ip& source) const {
  std::lock_guard<std::mutex> lock(mu_);
  return Count(per_source_, source);
}

int Admission::ActiveFromBlock(const Ip& source) const {
  const Ip block = SourceBlock(source).net;
  std::lock_guard<std::mutex> lock(mu_);
  return Count(per_block_, block);
}

}  // namespace speedup_node
