#include "base/loop_resolver.h"

#include <ares.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/ares_lookup.h"
#include "base/stop.h"

namespace base {

struct LoopResolver::State {
  struct Lookup {
    State* state = nullptr;
    LookupId id = 0;
    std::string host;
    MonoTime deadline;
    // Empty once called or cancelled: nothing more is owed.
    Done done;
    SocketNotes notes_at_start;
    // c-ares holds a pointer to the lookup until it calls OnAnswer.
    bool in_ares = false;
    // The outcome is decided and the lookup waits in `ready` for its Done.
    bool settled = false;
    AresAnswer answer;
    Result<std::vector<SockAddr>> outcome;
  };

  explicit State(Poller& p) : poller(p) {}

  Poller& poller;
  AresChannel channel;
  SocketNotes notes;  // what the channel's sockets met
  bool destroying = false;
  LookupId next_id = 1;
  std::unordered_map<LookupId, std::unique_ptr<Lookup>> lookups;
  // The deadlines of lookups still undecided.
  std::set<std::pair<MonoTime, LookupId>> deadlines;
  std::vector<LookupId> ready;
  size_t pending = 0;
  size_t in_ares = 0;
  size_t in_ares_undecided = 0;
  // The channel's sockets by slot (tag kFirstTag + slot); -1 for a free slot.
  std::vector<int> sockets;

  static void OnAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result);
  static void OnSocketState(void* data, ares_socket_t fd, int readable, int writable);

  void Settle(Lookup& lookup, Result<std::vector<SockAddr>> outcome);
  void Release(Lookup& lookup);
  void CancelAbandonedQueries();
  void Deliver();
};

void LoopResolver::State::Settle(Lookup& lookup, Result<std::vector<SockAddr>> outcome) {
  lookup.settled = true;
  lookup.outcome = std::move(outcome);
  if (lookup.deadline != MonoTime{}) deadlines.erase({lookup.deadline, lookup.id});
  if (lookup.in_ares) --in_ares_undecided;
  ready.push_back(lookup.id);
}

// Frees a lookup that is owed nothing and that c-ares no longer holds.
void LoopResolver::State::Release(Lookup& lookup) {
  if (!lookup.done && !lookup.in_ares) lookups.erase(lookup.id);
}

// c-ares has no way to cancel one query; a query whose lookup was decided
// otherwise (timed out, cancelled, interrupted) runs on, until it ends or nothing else
// is in flight: then all of them go at once, sockets and timers with them.
void LoopResolver::State::CancelAbandonedQueries() {
  if (in_ares > 0 && in_ares_undecided == 0) ares_cancel(channel.channel);
}

void LoopResolver::State::OnAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  State& state = *lookup->state;
  if (state.destroying) {
    if (result != nullptr) ares_freeaddrinfo(result);
    return;
  }
  lookup->in_ares = false;
  --state.in_ares;
  if (lookup->settled || !lookup->done) {
    if (result != nullptr) ares_freeaddrinfo(result);
    state.Release(*lookup);
    return;
  }
  --state.in_ares_undecided;
  CollectAddrInfo(lookup->answer, status, result);
  state.Settle(*lookup, AnswerResult(lookup->host, std::move(lookup->answer),
                                     lookup->notes_at_start, state.notes));
}

void LoopResolver::State::OnSocketState(void* data, ares_socket_t fd, int readable, int writable) {
  auto& state = *static_cast<State*>(data);
  if (state.destroying) return;
  const uint32_t interest = (readable ? Poller::kRead : 0) | (writable ? Poller::kWrite : 0);
  auto slot = std::find(state.sockets.begin(), state.sockets.end(), fd);
  if (interest == 0) {
    // c-ares closes the socket next, which ends its registration.
    if (slot != state.sockets.end()) *slot = -1;
    return;
  }
  if (slot != state.sockets.end()) {
    const uint64_t tag = kFirstTag + static_cast<uint64_t>(slot - state.sockets.begin());
    (void)state.poller.ModifyDescriptor(fd, interest, tag);
    return;
  }
  slot = std::find(state.sockets.begin(), state.sockets.end(), -1);
  if (slot == state.sockets.end()) {
    // c-ares keeps a socket or two per name server: the tag range never
    // runs out in practice. Should it, the socket goes unwatched and its
    // queries end by c-ares's own timer.
    if (state.sockets.size() > Poller::kMaxTag - kFirstTag) return;
    slot = state.sockets.insert(slot, -1);
  }
  const uint64_t tag = kFirstTag + static_cast<uint64_t>(slot - state.sockets.begin());
  // A socket that went quiet without closing is still registered.
  if (state.poller.AddDescriptor(fd, interest, tag) &&
      state.poller.ModifyDescriptor(fd, interest, tag)) {
    return;  // unwatched, as above
  }
  *slot = fd;
}

void LoopResolver::State::Deliver() {
  // Only what is ready now: lookups that a Done starts and that end at
  // once wait for the next round, so a Done cannot keep the loop here.
  std::vector<LookupId> batch;
  batch.swap(ready);
  for (LookupId id : batch) {
    auto it = lookups.find(id);
    if (it == lookups.end() || !it->second->done) continue;  // cancelled
    Lookup& lookup = *it->second;
    Done done = std::move(lookup.done);
    lookup.done = nullptr;
    Result<std::vector<SockAddr>> outcome = std::move(lookup.outcome);
    --pending;
    Release(lookup);
    done(std::move(outcome));
  }
}

Result<std::unique_ptr<LoopResolver>> LoopResolver::New(Poller& poller,
                                                        std::vector<std::string> name_servers) {
  auto state = std::make_unique<State>(poller);
  ares_options extra{};
  extra.sock_state_cb = &State::OnSocketState;
  extra.sock_state_cb_data = state.get();
  auto [channel, err] =
      NewAresChannel("resolver: ", name_servers, extra, ARES_OPT_SOCK_STATE_CB, &state->notes);
  if (err) return {nullptr, err};
  state->channel = channel;
  return {std::unique_ptr<LoopResolver>(new LoopResolver(std::move(state))), Error()};
}

LoopResolver::LoopResolver(std::unique_ptr<State> state) : state_(std::move(state)) {}

LoopResolver::~LoopResolver() {
  state_->destroying = true;
  // Closes the sockets (which ends their registrations) and ends every
  // query, through callbacks that now do nothing.
  ares_destroy(state_->channel.channel);
}

LoopResolver::LookupId LoopResolver::Start(const std::string& host, MonoTime deadline, Done done) {
  State& s = *state_;
  auto owned = std::make_unique<State::Lookup>();
  State::Lookup& lookup = *owned;
  lookup.state = &s;
  lookup.id = s.next_id++;
  lookup.host = host;
  lookup.deadline = deadline;
  lookup.done = std::move(done);
  s.lookups.emplace(lookup.id, std::move(owned));
  ++s.pending;
  if (deadline != MonoTime{}) s.deadlines.emplace(deadline, lookup.id);
  if (StopRequested()) {
    s.Settle(lookup, {{}, LookupInterrupted(host)});
    return lookup.id;
  }
  if (Error err = RejectName(host)) {
    s.Settle(lookup, {{}, err});
    return lookup.id;
  }
  RotateForNextLookup(s.channel);
  lookup.notes_at_start = s.notes;
  lookup.in_ares = true;
  ++s.in_ares;
  ++s.in_ares_undecided;
  // May answer at once (an IP literal, the hosts file): OnAnswer then
  // settles it, and its Done waits for the loop's next call.
  StartAddrInfo(s.channel, host, &State::OnAnswer, &lookup);
  return lookup.id;
}

void LoopResolver::Cancel(LookupId id) {
  State& s = *state_;
  auto it = s.lookups.find(id);
  if (it == s.lookups.end() || !it->second->done) return;
  State::Lookup& lookup = *it->second;
  lookup.done = nullptr;
  --s.pending;
  if (!lookup.settled) {
    if (lookup.deadline != MonoTime{}) s.deadlines.erase({lookup.deadline, id});
    if (lookup.in_ares) --s.in_ares_undecided;
  }
  s.Release(lookup);  // one waiting in `ready` is skipped there
  s.CancelAbandonedQueries();
}

void LoopResolver::OnEvent(const Poller::Event& event) {
  State& s = *state_;
  if (!IsMine(event.tag)) return;
  const uint64_t slot = event.tag - kFirstTag;
  // A socket closed since the poller reported it leaves a free slot, or
  // one a newer socket took: a read or write that finds nothing is harmless.
  if (slot >= s.sockets.size() || s.sockets[slot] < 0) return;
  const int fd = s.sockets[slot];
  ares_process_fd(s.channel.channel, (event.ready & Poller::kRead) ? fd : ARES_SOCKET_BAD,
                  (event.ready & Poller::kWrite) ? fd : ARES_SOCKET_BAD);
  s.Deliver();
}

MonoTime LoopResolver::NextDeadline() const {
  const State& s = *state_;
  if (!s.ready.empty()) return MonoTime(MonoTime::duration(1));  // already past
  MonoTime next{};
  if (!s.deadlines.empty()) next = s.deadlines.begin()->first;
  if (s.in_ares > 0) {
    timeval tv{};
    if (ares_timeout(s.channel.channel, nullptr, &tv) != nullptr) {
      const MonoTime retry =
          MonoNow() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
      if (next == MonoTime{} || retry < next) next = retry;
    }
  }
  return next;
}

void LoopResolver::OnTime(MonoTime now) {
  State& s = *state_;
  // c-ares's retries and its own timeouts first: an answer that came in
  // time beats the deadline.
  if (s.in_ares > 0) ares_process_fd(s.channel.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  if (StopRequested()) {
    for (auto& [id, lookup] : s.lookups) {
      if (lookup->done && !lookup->settled) {
        s.Settle(*lookup, {{}, LookupInterrupted(lookup->host)});
      }
    }
  }
  while (!s.deadlines.empty() && s.deadlines.begin()->first <= now) {
    State::Lookup& lookup = *s.lookups.at(s.deadlines.begin()->second);
    s.Settle(lookup, {{}, LookupTimedOut(lookup.host)});
  }
  s.CancelAbandonedQueries();
  s.Deliver();
}

size_t LoopResolver::Pending() const {
  return state_->pending;
}

}  // namespace base
