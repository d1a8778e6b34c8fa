#include "tool/speedup_node/doorway.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <random>
#include <system_error>

#include "L1_proxy/pkg/proxy/handshake_key.h"
#include "base/format.h"
#include "base/log_queue.h"
#include "tlv/tlv.h"
#include "tool/speedup_node/handshake.h"
#include "tool/speedup_node/loop_log.h"

namespace speedup_node {
namespace {

constexpr uint64_t kListenerTag = base::Poller::kMaxTag;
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

base::Result<std::unique_ptr<Doorway>> Doorway::Start(base::TcpListener& listener,
                                                      const DoorwaySettings& settings,
                                                      LogSummary& summary, Handler handler) {
  auto [cipher, cerr] = secure_connection::NewCipher(proxy::HandshakeKey());
  if (cerr) return {nullptr, base::Errorf("handshake cipher: %v", cerr)};
  auto [poller, perr] = base::Poller::New();
  if (perr) return {nullptr, perr};
  if (base::Error err = poller->WatchListener(listener, true, kListenerTag)) return {nullptr, err};
  std::unique_ptr<Doorway> doorway(new Doorway(std::move(poller), listener, settings, summary,
                                               std::move(handler), std::move(cipher)));
  try {
    doorway->thread_ = std::thread([d = doorway.get()] { d->Run(); });
  } catch (const std::system_error& e) {
    return {nullptr, base::Errorf("cannot start the accepting thread: %s", e.what())};
  }
  return {std::move(doorway), base::Error()};
}

Doorway::Doorway(std::unique_ptr<base::Poller> poller, base::TcpListener& listener,
                 const DoorwaySettings& settings, LogSummary& summary, Handler handler,
                 std::unique_ptr<secure_connection::Cipher> key_cipher)
    : poller_(std::move(poller)),
      listener_(listener),
      settings_(settings),
      summary_(summary),
      handler_(std::move(handler)),
      key_cipher_(std::move(key_cipher)),
      budget_(settings.strangers, std::random_device{}()),
      scratch_(4096) {}

Doorway::~Doorway() {
  Stop();
}

void Doorway::Stop() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  stopping_.store(true);
  poller_->Wake();
  if (thread_.joinable()) thread_.join();
}

void Doorway::Run() {
  std::array<base::Poller::Event, kMaxEvents> events;
  for (;;) {
    const base::Poller::WaitResult w = poller_->Wait(NextTimer(), events);
    const base::log::HoldWakeups hold;  // one wake-up of the log writer per round
    if (w.err)
      LoopLog(base::log::Level::kError, "accepting loop: %v; closing its connections", w.err);
    if (w.err || w.stopped || stopping_.load()) break;
    for (size_t i = 0; i < w.count; ++i) {
      try {
        if (events[i].tag == kListenerTag) {
          Accept();
        } else {
          OnReadable(events[i].tag);
        }
      } catch (const std::bad_alloc&) {
        // What was being made is gone with its connection, if any; the
        // stranger, if one was being read, goes too.
        if (events[i].tag != kListenerTag) Drop(events[i].tag);
        summary_.Warn(kRefusedConnections, "conn refused: out of memory");
      }
    }
    const base::MonoTime now = base::MonoNow();
    Expire(now);
    if (accept_paused_until_ != base::MonoTime{} && accept_paused_until_ <= now) {
      PauseAccepting(base::MonoTime{});
    }
    published_.store(strangers_.size());
  }
  for (auto& [id, s] : strangers_) (void)s.conn->Close();
  strangers_.clear();
  published_.store(0);
}

// One connection per readiness report: the listener stays readable while
// more wait, and an accept that finds none would be a wasted call.
void Doorway::Accept() {
  auto [conn, err] = listener_.AcceptNow();
  if (err) {
    if (err.Is(base::ErrWouldBlock)) return;
    summary_.Warn(kAcceptErrors, base::Sprintf("accept on %v: %v", listener_.Addr(), err));
    // Such errors are the system's limits (descriptors, memory): a stranger
    // closed gives one back, and a connection that may have the key gets
    // in now rather than after a stranger's limit.
    if (const std::optional<uint64_t> victim = budget_.AnyVictim()) {
      if (const auto it = strangers_.find(*victim); it != strangers_.end()) {
        summary_.Warn(kRefusedConnections, base::Sprintf("conn %v dropped for a newer one: %v",
                                                         it->second.conn->RemoteAddr(), err));
      }
      Drop(*victim);
      return;
    }
    PauseAccepting(base::MonoNow() + kAcceptPause);
    return;
  }
  Welcome(std::move(conn));
}

void Doorway::Welcome(std::unique_ptr<base::TcpConn> conn) {
  const base::NetAddr from = conn->RemoteAddr();
  const Ip source = SourceOf(from);
  if (const std::optional<uint64_t> victim = budget_.Victim(source)) {
    const auto it = strangers_.find(*victim);
    if (it != strangers_.end()) {
      const base::NetAddr dropped = it->second.conn->RemoteAddr();
      if (budget_.FromBlockOf(source) >= static_cast<size_t>(settings_.strangers.per_block)) {
        summary_.Warn(kRefusedConnections,
                      base::Sprintf("conn %v dropped for a newer one: %d connections from %s "
                                    "waiting for their request (-strangers / %d)",
                                    dropped, settings_.strangers.per_block,
                                    SourceBlock(source).String(), kStrangerBlockShare));
      } else {
        summary_.Warn(kRefusedConnections,
                      base::Sprintf("conn %v dropped for a newer one: %d connections waiting "
                                    "for their request (-strangers)",
                                    dropped, settings_.strangers.total));
      }
    }
    Drop(*victim);
  }
  const uint64_t id = next_id_++;
  Stranger s;
  s.conn = std::move(conn);
  s.start_ns = base::MonotonicNanos();
  base::TcpConn& held = *s.conn;
  try {
    requests_due_.emplace_back(base::MonoNow() + settings_.request_timeout, id);
    strangers_.emplace(id, std::move(s));
    budget_.Add(id, source);
  } catch (const std::bad_alloc&) {
    Drop(id);  // closes it if it got as far as the map; else `s` does
    throw;
  }
  // A client usually sends its request right after connecting, so it is
  // often here already: read at once, and watch only a connection that is
  // still waiting after that.
  OnReadable(id);
  const auto it = strangers_.find(id);
  if (it == strangers_.end() || it->second.watched) return;
  if (base::Error err = poller_->Add(held, base::Poller::kRead, id)) {
    summary_.Warn(kRefusedConnections, base::Sprintf("conn %v refused: %v", from, err));
    Drop(id);
    return;
  }
  it->second.watched = true;
}

void Doorway::OnReadable(uint64_t id) {
  const auto it = strangers_.find(id);
  if (it == strangers_.end()) return;  // dropped earlier in this round
  Stranger& s = it->second;
  if (s.draining) {
    Drain(id, s);
    return;
  }
  for (;;) {
    const size_t wanted = s.reading ? s.reading->reader.Wanted() : tlv::TLVTLLength;
    const std::span<uint8_t> into = std::span(scratch_).first(std::min(wanted, scratch_.size()));
    const base::IoResult r = base::ReadNow(*s.conn, into);
    if (r.n > 0) {
      if (!s.reading) s.reading = std::make_unique<Reading>(key_cipher_->Copy());
      s.reading->reader.Feed(into.first(r.n));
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
        Greet(id, s);
        return;
      case RequestReader::State::kMalformed:
        Refuse(id, s, s.reading->reader.err());
        return;
    }
  }
}

void Doorway::Greet(uint64_t id, Stranger& s) {
  if (base::Error err = s.watched ? poller_->Remove(*s.conn) : base::Error()) {
    // Still watched here, it could not be served elsewhere.
    summary_.Warn(kRefusedConnections,
                  base::Sprintf("conn %v refused: %v", s.conn->RemoteAddr(), err));
    Drop(id);
    return;
  }
  Greeted greeted;
  greeted.client = std::move(s.conn);
  greeted.cipher = std::move(s.reading->cipher);
  greeted.request = s.reading->reader.TakeRequest();
  greeted.start_ns = s.start_ns;
  budget_.Remove(id);
  strangers_.erase(id);
  handler_(std::move(greeted));
}

void Doorway::Refuse(uint64_t id, Stranger& s, const base::Error& why) {
  if (!s.reading) s.reading = std::make_unique<Reading>(key_cipher_->Copy());
  auto [answer, aerr] =
      EncodeAnswer(*s.reading->cipher, tlv::TLVReplyFailed, tlv::TLVReplyErrDecode, "");
  // The answer is far smaller than any socket's send buffer: it goes out
  // whole now or not at all.
  const bool answered = !aerr && base::WriteNow(*s.conn, answer).n == answer.size();
  summary_.Warn(
      kRefusedRequests,
      base::Sprintf("conn %v refused before showing the key: %v, answered:%v, duration:%vms",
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

void Doorway::Drain(uint64_t id, Stranger& s) {
  while (s.drained < kDrainBytes) {
    const size_t room = std::min<size_t>(scratch_.size(), kDrainBytes - s.drained);
    const base::IoResult r = base::ReadNow(*s.conn, std::span(scratch_).first(room));
    s.drained += static_cast<uint32_t>(r.n);
    if (r.err.Is(base::ErrWouldBlock)) return;
    if (r.err) break;
  }
  Drop(id);
}

void Doorway::Expire(base::MonoTime now) {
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
}

void Doorway::Drop(uint64_t id) {
  const auto it = strangers_.find(id);
  if (it == strangers_.end()) return;
  budget_.Remove(id);
  poller_->Forget(*it->second.conn);
  (void)it->second.conn->Close();  // nobody is left to tell
  strangers_.erase(it);
  // A descriptor came free: a connection left queued by a lack of them may
  // be taken now.
  if (accept_paused_until_ != base::MonoTime{}) PauseAccepting(base::MonoTime{});
}

// Until `until`; a zero time resumes at once.
void Doorway::PauseAccepting(base::MonoTime until) {
  const bool watch = until == base::MonoTime{};
  if (base::Error err = poller_->WatchListener(listener_, watch, kListenerTag)) {
    LoopLog(base::log::Level::kError, "accepting loop: %v", err);
    return;
  }
  accept_paused_until_ = until;
}

base::MonoTime Doorway::NextTimer() const {
  base::MonoTime next = accept_paused_until_;
  for (const std::deque<Timer>* due : {&requests_due_, &drains_due_}) {
    if (!due->empty() && (next == base::MonoTime{} || due->front().first < next)) {
      next = due->front().first;
    }
  }
  return next;
}

}  // namespace speedup_node
