#include "tool/speedup_node/admission.h"

namespace speedup_node {

Admission::Ticket& Admission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    source_ = std::move(other.source_);
    in_source_ = std::exchange(other.in_source_, false);
    session_ = std::move(other.session_);
  }
  return *this;
}

bool Admission::Ticket::AddSession(const std::string& session) {
  if (owner_ == nullptr || !session_.empty()) return false;
  std::lock_guard<std::mutex> lock(owner_->mu_);
  int& count = owner_->per_session_[session];
  if (count >= owner_->limits_.per_session) {
    if (count == 0) owner_->per_session_.erase(session);
    return false;
  }
  ++count;
  session_ = session;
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
  Admission* owner = std::exchange(owner_, nullptr);
  {
    std::lock_guard<std::mutex> lock(owner->mu_);
    --owner->active_;
    if (std::exchange(in_source_, false)) owner->LeaveSourceLocked(source_);
    if (!session_.empty()) {
      if (auto it = owner->per_session_.find(session_); it != owner->per_session_.end()) {
        if (--it->second == 0) owner->per_session_.erase(it);
      }
    }
    ++owner->releases_;
  }
  owner->released_.notify_all();
}

std::pair<Admission::Ticket, Admission::Verdict> Admission::Admit(const std::string& source) {
  std::lock_guard<std::mutex> lock(mu_);
  if (active_ >= limits_.total) return {Ticket(), Verdict::kNodeFull};
  int& from = per_source_[source];
  if (from >= limits_.per_source) return {Ticket(), Verdict::kSourceFull};
  ++from;
  ++active_;
  Ticket ticket;
  ticket.owner_ = this;
  ticket.source_ = source;
  ticket.in_source_ = true;
  return {std::move(ticket), Verdict::kAdmitted};
}

void Admission::LeaveSourceLocked(const std::string& source) noexcept {
  // Entries are erased at zero, so the map holds only what is in service.
  if (auto it = per_source_.find(source); it != per_source_.end()) {
    if (--it->second == 0) per_source_.erase(it);
  }
}

int Admission::Active() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_;
}

int Admission::ActiveFrom(const std::string& source) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = per_source_.find(source);
  return it == per_source_.end() ? 0 : it->second;
}

void Admission::WaitForRelease(base::MonoTime deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t seen = releases_;
  released_.wait_until(lock, deadline, [&] { return releases_ != seen; });
}

void Admission::Interrupt() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++releases_;
  }
  released_.notify_all();
}

}  // namespace speedup_node
