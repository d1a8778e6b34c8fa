#include "tool/speedup_node/serving_loop.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "L1_proxy/pkg/proxy/handshake_key.h"
#include "base/format.h"
#include "base/log_queue.h"
#include "tlv/tlv.h"
#include "tool/speedup_node/handshake.h"
#include "tool/speedup_node/loop_log.h"

namespace speedup_node {
namespace {

// Tags from LoopResolver::kFirstTag up are the resolver's. Every other tag
// is id * 2 + side of a stranger, a session or a relay: one connection
// keeps its id, and so its tag, from accept to the end of its relay, and
// its registration carries over from one to the next.
constexpr uint64_t kListenerTag = base::LoopResolver::kFirstTag - 1;
constexpr size_t kMaxEvents = 256;

// After an answer to a malformed request the client may still be sending
// (the rest of a packet we did not read); this much is taken in first.
constexpr std::chrono::milliseconds kDrainTime{500};
constexpr uint32_t kDrainBytes = 64 * 1024;

// An accept error other than "none waiting" (out of descriptors or
// memory) leaves the connection queued; with no stranger to close for it,
// accepting pauses this long, or until one closes, instead of retrying at
// once.
constexpr std::chrono::milliseconds kAcceptPause{100};

int64_t MillisSince(int64_t start_ns) {
  return (base::MonotonicNanos() - start_ns) / 1000000;
}

Ip SourceOf(const base::NetAddr& from) {
  const std::optional<base::SockAddr> sock = base::ParseIpLiteral(from.ip, from.port);
  return sock ? IpOf(*sock) : Ip{};
}

}  // namespace

base::Result<std::unique_ptr<ServingLoop>> ServingLoop::Start(const LoopSettings& settings,
                                                              const LoopShared& shared) {
  auto [cipher, cerr] = secure_connection::NewCipher(proxy::HandshakeKey());
  if (cerr) return {nullptr, base::Errorf("handshake cipher: %v", cerr)};
  auto [poller, perr] = base::Poller::New();
  if (perr) return {nullptr, perr};
  if (base::Error err = poller->ShareListener(*shared.listener, true, kListenerTag)) {
    return {nullptr, err};
  }
  std::unique_ptr<base::LoopResolver> resolver;
  if (!shared.resolve) {
    auto [made, rerr] = base::LoopResolver::New(*poller, shared.name_servers);
    if (rerr) return {nullptr, rerr};
    resolver = std::move(made);
  }
  std::unique_ptr<ServingLoop> loop(
      new ServingLoop(std::move(poller), std::move(resolver), settings, shared, std::move(cipher)));
  try {
    loop->thread_ = std::thread([l = loop.get()] { l->Run(); });
  } catch (const std::system_error& e) {
    return {nullptr, base::Errorf("cannot start a serving loop: %s", e.what())};
  }
  return {std::move(loop), base::Error()};
}

ServingLoop::ServingLoop(std::unique_ptr<base::Poller> poller,
                         std::unique_ptr<base::LoopResolver> resolver, const LoopSettings& settings,
                         const LoopShared& shared,
                         std::unique_ptr<secure_connection::Cipher> key_cipher)
    : poller_(std::move(poller)),
      resolver_(std::move(resolver)),
      settings_(settings),
      shared_(shared),
      listener_(*shared_.listener),
      summary_(*shared_.summary),
      key_cipher_(std::move(key_cipher)),
      mailbox_(std::make_shared<Mailbox>()),
      lookups_(*this),
      relays_(*poller_, settings.relaying),
      scratch_(4096) {
  mailbox_->poller = poller_.get();
}

ServingLoop::~ServingLoop() {
  Stop();
}

void ServingLoop::Stop() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  stopping_.store(true);
  poller_->Wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> mail_lock(mailbox_->mu);
  mailbox_->open = false;
  mailbox_->poller = nullptr;
}

std::optional<LookupAnswer> ServingLoop::Lookups::Start(uint64_t session, const std::string& host,
                                                        base::MonoTime deadline) {
  if (loop_.shared_.resolve) return loop_.shared_.resolve(host, deadline);
  // The session's earlier lookup, if any, ran out of time on the session's
  // own timer: its answer must not pass for this one's.
  loop_.CancelLookup(session);
  ServingLoop* loop = &loop_;
  const base::LoopResolver::LookupId id = loop_.resolver_->Start(
      host, deadline,
      [loop, session](LookupAnswer answer) { loop->OnResolved(session, std::move(answer)); });
  loop_.lookups_pending_[session] = id;
  return std::nullopt;
}

void ServingLoop::CancelLookup(uint64_t session) {
  const auto it = lookups_pending_.find(session);
  if (it == lookups_pending_.end()) return;
  resolver_->Cancel(it->second);
  lookups_pending_.erase(it);
}

void ServingLoop::OnResolved(uint64_t session, LookupAnswer answer) {
  lookups_pending_.erase(session);
  const auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  try {
    it->second.session->OnLookup(std::move(answer), base::MonoNow());
    Sync(session);
  } catch (const std::bad_alloc&) {
    Drop(session);
    summary_.Warn(kRefusedConnections, "conn refused: out of memory");
  }
}

void ServingLoop::Run() {
  std::array<base::Poller::Event, kMaxEvents> events;
  for (;;) {
    // Timers are judged by the time before the wait: whatever happened
    // before then is among the events the wait gives, as far as they fit
    // in it. A round held up midway (the process stopped, the thread
    // starved) so never times out a dial or a read that completed
    // meanwhile; what fell due since is judged on the next round, whose
    // wait then returns at once.
    const base::MonoTime looked = base::MonoNow();
    const base::Poller::WaitResult w = poller_->Wait(NextTimer(), events);
    const base::log::HoldWakeups hold;  // one wake-up of the log writer per round
    if (w.err)
      LoopLog(base::log::Level::kError, "serving loop: %v; closing its connections", w.err);
    if (w.err || w.stopped || stopping_.load()) break;
    for (size_t i = 0; i < w.count; ++i) OnEvent(events[i]);
    if (w.woken) TakeDrops();
    if (resolver_) resolver_->OnTime(looked);
    Expire(looked);
    relays_.ExpireTimers(looked);
    const base::MonoTime now = base::MonoNow();
    if (accept_paused_until_ != base::MonoTime{} && accept_paused_until_ <= now) {
      PauseAccepting(base::MonoTime{});
    }
    strangers_published_.store(strangers_.size());
    relays_published_.store(relays_.size());
    pipes_published_.store(relays_.pipes());
  }
  for (auto& [id, s] : strangers_) (void)s.conn->Close();
  strangers_.clear();
  const size_t cut = relays_.CutAll();
  sessions_.clear();  // closes their connections
  session_timers_.clear();
  for (const auto& [session, lookup] : lookups_pending_) resolver_->Cancel(lookup);
  lookups_pending_.clear();
  strangers_published_.store(0);
  relays_published_.store(0);
  if (cut > 0) LoopLog(base::log::Level::kInfo, "relays cut by the stop: %v", cut);
}

void ServingLoop::OnEvent(const base::Poller::Event& ev) {
  if (resolver_ && resolver_->IsMine(ev.tag)) {
    resolver_->OnEvent(ev);
    return;
  }
  if (ev.tag == kListenerTag) {
    try {
      Accept();
    } catch (const std::bad_alloc&) {
      summary_.Warn(kRefusedConnections, "conn refused: out of memory");
    }
    return;
  }
  const uint64_t id = ev.tag / 2;
  try {
    if (const auto it = sessions_.find(id); it != sessions_.end()) {
      Established& e = it->second;
      const int side = static_cast<int>(ev.tag % 2);
      if (e.session->Interest(side) != 0) {
        e.session->OnReady(side, ev.ready, base::MonoNow());
      } else if (side == Session::kClient && ev.ready != base::Poller::kRead) {
        // An error or a hang-up: the client has gone, and nobody is left
        // to answer.
        e.session->ClientGone(base::MonoNow());
      }
      // Otherwise the session asks nothing of that side now: bytes from a
      // client reported in the round its session stopped asking for them
      // (the relay's, later), or a next node gone before the relay starts,
      // which the relay finds out when it reads. Sync quiets the side.
      Sync(id);
    } else if (strangers_.contains(id)) {
      OnReadable(id);
    } else {
      relays_.OnEvent(ev);
    }
  } catch (const std::bad_alloc&) {
    // What was being made is gone with its connection, if any; the
    // connection, if one was being served, goes too.
    Drop(id);
    summary_.Warn(kRefusedConnections, "conn refused: out of memory");
  }
}

void ServingLoop::DropStranger(uint64_t id, std::string why) {
  std::lock_guard<std::mutex> lock(mailbox_->mu);
  if (!mailbox_->open) return;  // stopping: it goes with the rest
  try {
    mailbox_->drops.emplace_back(id, std::move(why));
  } catch (const std::bad_alloc&) {
    return;  // its request limit ends it instead
  }
  mailbox_->poller->Wake();
}

void ServingLoop::DropVictim(const StrangerRoom::Victim& victim, const std::string& why) {
  if (victim.owner != this) {
    if (victim.owner != nullptr) victim.owner->DropStranger(victim.id, why);
    return;
  }
  if (const auto it = strangers_.find(victim.id); it != strangers_.end()) {
    summary_.Warn(kRefusedConnections, base::Sprintf("conn %v dropped for a newer one: %s",
                                                     it->second.conn->RemoteAddr(), why));
  }
  Drop(victim.id);
}

void ServingLoop::TakeDrops() {
  std::vector<std::pair<uint64_t, std::string>> drops;
  {
    std::lock_guard<std::mutex> lock(mailbox_->mu);
    drops.swap(mailbox_->drops);
  }
  for (const auto& [id, why] : drops) {
    // One that sent its request meanwhile is no stranger any more.
    if (const auto it = strangers_.find(id); it != strangers_.end()) {
      summary_.Warn(kRefusedConnections, base::Sprintf("conn %v dropped for a newer one: %s",
                                                       it->second.conn->RemoteAddr(), why));
      Drop(id);
    }
  }
}

// One connection per readiness report: the listener stays readable while
// more wait, and an accept that finds none would be a wasted call.
void ServingLoop::Accept() {
  auto [conn, err] = listener_.AcceptNow();
  if (err) {
    if (err.Is(base::ErrWouldBlock)) return;
    summary_.Warn(kAcceptErrors, base::Sprintf("accept on %v: %v", listener_.Addr(), err));
    // Such errors are the system's limits (descriptors, memory): a stranger
    // closed gives one back, and a connection that may have the key gets
    // in now rather than after a stranger's limit.
    if (const std::optional<StrangerRoom::Victim> victim = shared_.strangers->AnyVictim()) {
      DropVictim(*victim, err.Message());
      return;
    }
    PauseAccepting(base::MonoNow() + kAcceptPause);
    return;
  }
  Welcome(std::move(conn));
}

void ServingLoop::Welcome(std::unique_ptr<base::TcpConn> conn) {
  const base::NetAddr from = conn->RemoteAddr();
  const uint64_t id = shared_.strangers->NewId();
  Stranger s;
  s.conn = std::move(conn);
  s.start_ns = base::MonotonicNanos();
  base::TcpConn& held = *s.conn;
  strangers_.emplace(id, std::move(s));  // on failure `s` still holds it, and closes it
  // A client usually sends its request right after connecting, so it is
  // often here already: read at once. One whose request came whole never
  // waits, so it takes no room in the strangers' budget; one still waiting
  // after that read enters the budget and is watched.
  OnReadable(id);
  auto it = strangers_.find(id);
  if (it == strangers_.end()) return;
  const Ip source = SourceOf(from);
  std::optional<StrangerRoom::Victim> victim;
  try {
    // One refused at once is drained on a timer of its own.
    if (!it->second.draining) {
      requests_due_.emplace_back(base::MonoNow() + settings_.request_timeout, id);
    }
    it->second.entered = true;
    victim = shared_.strangers->Enter(id, source, this);
  } catch (const std::bad_alloc&) {
    Drop(id);
    throw;
  }
  if (victim) {
    const StrangerLimits& limits = shared_.strangers->limits();
    DropVictim(
        *victim,
        victim->block_full
            ? base::Sprintf("%d connections from %s waiting for their request "
                            "(-strangers / %d)",
                            limits.per_block, SourceBlock(source).String(), kStrangerBlockShare)
            : base::Sprintf("%d connections waiting for their request (-strangers)", limits.total));
  }
  it = strangers_.find(id);
  if (it == strangers_.end() || it->second.watched) return;
  if (base::Error err = poller_->Add(held, base::Poller::kRead, id * 2)) {
    summary_.Warn(kRefusedConnections, base::Sprintf("conn %v refused: %v", from, err));
    Drop(id);
    return;
  }
  it->second.watched = true;
}

void ServingLoop::OnReadable(uint64_t id) {
  const auto it = strangers_.find(id);
  if (it == strangers_.end()) return;  // dropped earlier in this round
  Stranger& s = it->second;
  if (s.draining) {
    Drain(id, s);
    return;
  }
  for (;;) {
    // Whatever is there, up to the loop's buffer: a request usually comes
    // whole, and one read then takes it. What the client sent behind it is
    // the application's, for the destination once the pair is relayed.
    const std::span<uint8_t> into(scratch_);
    const base::IoResult r = base::ReadNow(*s.conn, into);
    size_t taken = 0;
    if (r.n > 0) {
      if (!s.reading) s.reading = std::make_unique<Reading>(key_cipher_->Copy());
      taken = s.reading->reader.Feed(into.first(r.n));
    }
    if (r.err) {
      if (r.err.Is(base::ErrWouldBlock)) return;
      const base::Error why =
          r.err.Is(base::ErrEOF) && s.reading ? s.reading->reader.EndOfStream() : r.err;
      if (EndsWithoutRequest(why)) {
        summary_.Warn(kRefusedRequests,
                      base::Sprintf("conn %v: no request: %v", s.conn->RemoteAddr(), why));
        Drop(id);
      } else {
        Refuse(id, s, why);
      }
      return;
    }
    if (r.n == 0) return;
    switch (s.reading->reader.state()) {
      case RequestReader::State::kNeedMore:
        continue;
      case RequestReader::State::kOk:
        Greet(id, s, into.subspan(taken, r.n - taken));
        return;
      case RequestReader::State::kMalformed:
        Refuse(id, s, s.reading->reader.err());
        return;
    }
  }
}

void ServingLoop::Greet(uint64_t id, Stranger& s, std::span<const uint8_t> behind) {
  Greeted greeted;
  greeted.behind.assign(behind.begin(), behind.end());
  greeted.client = std::move(s.conn);
  greeted.cipher = std::move(s.reading->cipher);
  greeted.request = s.reading->reader.TakeRequest();
  greeted.start_ns = s.start_ns;
  const bool watched = s.watched;
  if (s.entered) shared_.strangers->Leave(id);
  strangers_.erase(id);
  if (!shared_.admit(greeted)) {
    if (watched) poller_->Forget(*greeted.client);
    (void)greeted.client->Close();  // nobody is left to tell
    return;
  }
  Established e;
  base::Conn& client = *greeted.client;
  try {
    e.session = std::make_unique<Session>(id, std::move(greeted), *shared_.sessions, lookups_);
    // The registration made for the request carries over, quiet until
    // the session asks for something.
    e.watched[Session::kClient] = watched;
    e.interest[Session::kClient] = watched ? base::Poller::kRead : 0;
    sessions_.emplace(id, std::move(e));
  } catch (const std::bad_alloc&) {
    if (watched) poller_->Forget(client);
    throw;  // the connection went with `greeted` or `e`
  }
  sessions_.at(id).session->Begin(base::MonoNow());
  Sync(id);
}

void ServingLoop::Sync(uint64_t id) {
  Established& e = sessions_.at(id);
  Session& session = *e.session;
  // An onward connection given up was the one watched, if any was.
  for (std::unique_ptr<base::TcpConn>& gone : session.TakeRetired()) {
    poller_->Forget(*gone);
    (void)gone->Close();  // its failure is what the session reports
    e.watched[Session::kUpstream] = false;
    e.interest[Session::kUpstream] = 0;
  }
  if (session.Over()) {
    EndSession(id, e);
    return;
  }
  for (int side : {Session::kClient, Session::kUpstream}) {
    base::Conn* conn = session.conn(side);
    if (conn == nullptr) continue;
    const uint32_t want = session.Interest(side);
    const uint64_t tag = id * 2 + static_cast<uint64_t>(side);
    base::Error err;
    // A side with nothing to wait for stays registered, quiet: a change
    // of what a registration waits for costs no call.
    if (want == 0 && !e.watched[side]) continue;
    if (!e.watched[side]) {
      err = poller_->Add(*conn, want, tag);
      e.watched[side] = !err;
    } else if (want != e.interest[side]) {
      err = poller_->Modify(*conn, want, tag);
    }
    if (err) {
      summary_.Warn(
          kRefusedConnections,
          base::Sprintf("conn %v refused: %v", session.conn(Session::kClient)->RemoteAddr(), err));
      Drop(id);
      return;
    }
    e.interest[side] = static_cast<uint8_t>(want);
  }
  const base::MonoTime due = session.Deadline();
  if (due != e.timer) {
    if (e.timer != base::MonoTime{}) session_timers_.erase({e.timer, id});
    e.timer = base::MonoTime{};
    if (due != base::MonoTime{}) {
      session_timers_.emplace(due, id);
      e.timer = due;
    }
  }
}

void ServingLoop::EndSession(uint64_t id, Established& e) {
  if (e.timer != base::MonoTime{}) session_timers_.erase({e.timer, id});
  if (resolver_) CancelLookup(id);
  std::unique_ptr<RelayPair> pair = e.session->TakePair();
  if (pair) {
    const Relays::Registration registered[2] = {
        {e.watched[Session::kClient], e.interest[Session::kClient]},
        {e.watched[Session::kUpstream], e.interest[Session::kUpstream]}};
    sessions_.erase(id);
    try {
      relays_.Take(id, std::move(pair), registered);
    } catch (const std::bad_alloc&) {
      // The pair went with the relay that could not be made.
      LoopLog(base::log::Level::kWarning, "a relay could not start: out of memory");
    }
    return;
  }
  for (int side : {Session::kClient, Session::kUpstream}) {
    if (base::Conn* conn = e.session->conn(side); conn != nullptr && e.watched[side]) {
      poller_->Forget(*conn);
    }
  }
  sessions_.erase(id);  // closes what the session still holds
}

void ServingLoop::Refuse(uint64_t id, Stranger& s, const base::Error& why) {
  if (!s.reading) s.reading = std::make_unique<Reading>(key_cipher_->Copy());
  auto [answer, aerr] =
      EncodeAnswer(*s.reading->cipher, tlv::TLVReplyFailed, tlv::TLVReplyErrDecode, "");
  // The answer is far smaller than any socket's send buffer: it goes out
  // whole now or not at all.
  const bool answered = !aerr && base::WriteNow(*s.conn, answer).n == answer.size();
  summary_.Warn(
      kRefusedRequests,
      base::Sprintf("conn %v refused, its request not made with the key or malformed: %v, "
                    "answered:%v, duration:%vms",
                    s.conn->RemoteAddr(), why, answered, MillisSince(s.start_ns)));
  if (!answered) {
    Drop(id);
    return;
  }
  // A client already gone makes the drain end at once.
  (void)s.conn->CloseWrite();
  s.reading.reset();
  s.draining = true;
  drains_due_.emplace_back(base::MonoNow() + kDrainTime, id);
  Drain(id, s);
}

void ServingLoop::Drain(uint64_t id, Stranger& s) {
  while (s.drained < kDrainBytes) {
    const size_t room = std::min<size_t>(scratch_.size(), kDrainBytes - s.drained);
    const base::IoResult r = base::ReadNow(*s.conn, std::span(scratch_).first(room));
    s.drained += static_cast<uint32_t>(r.n);
    if (r.err.Is(base::ErrWouldBlock)) return;
    if (r.err) break;
  }
  Drop(id);
}

void ServingLoop::Expire(base::MonoTime now) {
  while (!requests_due_.empty() && requests_due_.front().first <= now) {
    const uint64_t id = requests_due_.front().second;
    requests_due_.pop_front();
    const auto it = strangers_.find(id);
    if (it == strangers_.end() || it->second.draining) continue;
    const base::TcpConn& conn = *it->second.conn;
    // Worded as a read that ran out of time, which is what the client did.
    const base::Error why = base::Error::Wrap(
        base::ErrDeadlineExceeded, base::Sprintf("read tcp %v->%v: %v", conn.LocalAddr(),
                                                 conn.RemoteAddr(), base::ErrDeadlineExceeded));
    summary_.Warn(kRefusedRequests,
                  base::Sprintf("conn %v: no request: %v", conn.RemoteAddr(), why));
    Drop(id);
  }
  while (!drains_due_.empty() && drains_due_.front().first <= now) {
    const uint64_t id = drains_due_.front().second;
    drains_due_.pop_front();
    Drop(id);
  }
  while (!session_timers_.empty() && session_timers_.begin()->first <= now) {
    const uint64_t id = session_timers_.begin()->second;
    session_timers_.erase(session_timers_.begin());
    Established& e = sessions_.at(id);
    e.timer = base::MonoTime{};
    try {
      e.session->OnTime(now);
      Sync(id);
    } catch (const std::bad_alloc&) {
      Drop(id);
      summary_.Warn(kRefusedConnections, "conn refused: out of memory");
    }
  }
}

void ServingLoop::Drop(uint64_t id) {
  if (const auto sit = sessions_.find(id); sit != sessions_.end()) {
    Established& e = sit->second;
    for (std::unique_ptr<base::TcpConn>& gone : e.session->TakeRetired()) {
      poller_->Forget(*gone);
      (void)gone->Close();
    }
    for (int side : {Session::kClient, Session::kUpstream}) {
      if (base::Conn* conn = e.session->conn(side)) poller_->Forget(*conn);
    }
    if (e.timer != base::MonoTime{}) session_timers_.erase({e.timer, id});
    if (resolver_) CancelLookup(id);
    sessions_.erase(sit);  // closes its connections
    return;
  }
  const auto it = strangers_.find(id);
  if (it == strangers_.end()) return;
  if (it->second.entered) shared_.strangers->Leave(id);
  poller_->Forget(*it->second.conn);
  (void)it->second.conn->Close();  // nobody is left to tell
  strangers_.erase(it);
  // A descriptor came free: a connection left queued by a lack of them may
  // be taken now.
  if (accept_paused_until_ != base::MonoTime{}) PauseAccepting(base::MonoTime{});
}

// Until `until`; a zero time resumes at once.
void ServingLoop::PauseAccepting(base::MonoTime until) {
  const bool watch = until == base::MonoTime{};
  if (base::Error err = poller_->ShareListener(listener_, watch, kListenerTag)) {
    LoopLog(base::log::Level::kError, "serving loop: %v", err);
    return;
  }
  accept_paused_until_ = until;
}

base::MonoTime ServingLoop::NextTimer() const {
  base::MonoTime next = accept_paused_until_;
  auto earlier = [&next](base::MonoTime t) {
    if (t != base::MonoTime{} && (next == base::MonoTime{} || t < next)) next = t;
  };
  for (const std::deque<Timer>* due : {&requests_due_, &drains_due_}) {
    if (!due->empty()) earlier(due->front().first);
  }
  if (!session_timers_.empty()) earlier(session_timers_.begin()->first);
  if (resolver_) earlier(resolver_->NextDeadline());
  earlier(relays_.NextTimer());
  return next;
}

}  // namespace speedup_node
