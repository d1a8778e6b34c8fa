#include "tool/speedup_node/session.h"

#include <algorithm>
#include <array>
#include <utility>

#include "L1_proxy/pkg/ctrl/connect_server.h"
#include "L1_proxy/pkg/proxy/handshake_key.h"
#include "L1_proxy/pkg/proxy/proxy_path.h"
#include "base/format.h"
#include "base/log.h"
#include "base/poller.h"
#include "tlv/tlv.h"
#include "tool/speedup_node/handshake.h"

namespace speedup_node {
namespace {

// After an error answer the client may still be sending (the rest of a
// packet we did not read). Closing with unread input would reset the
// connection and could destroy the answer before the client reads it, so
// take in a bounded amount first.
constexpr std::chrono::milliseconds kLinger{500};
constexpr size_t kLingerBytes = 64 * 1024;

int64_t MillisSince(int64_t start_ns) {
  return (base::MonotonicNanos() - start_ns) / 1000000;
}

// What a blocking read or write with a deadline says when it passes, so
// the loop's timers fail a step with the words the blocking dialer used.
base::Error TimedOut(std::string_view op, const base::Conn& conn) {
  return base::Error::Wrap(base::ErrDeadlineExceeded,
                           base::Sprintf("%s tcp %v->%v: %v", op, conn.LocalAddr(),
                                         conn.RemoteAddr(), base::ErrDeadlineExceeded));
}

std::string JoinedHops(const std::vector<std::string>& hops) {
  std::string out;
  for (size_t i = 1; i < hops.size(); ++i) {
    if (i > 1) out += ';';
    out += hops[i];
  }
  return out;
}

}  // namespace

Session::Session(uint64_t id, Greeted greeted, const SessionContext& context, NameLookups& lookups)
    : id_(id),
      context_(context),
      lookups_(lookups),
      client_(std::move(greeted.client)),
      cipher_(std::move(greeted.cipher)),
      request_(std::move(greeted.request)),
      behind_(std::move(greeted.behind)),
      ticket_(std::move(greeted.ticket)),
      start_ns_(greeted.start_ns) {
  // The relay's idle limits end a pair whose peer is gone; keep-alive
  // would only cost each dial its socket options.
  dial_options_.keep_alive = std::chrono::seconds(0);
}

Session::~Session() {
  // Nobody is left to tell of a failed close.
  for (auto& conn : retired_) (void)conn->Close();
  if (upstream_) (void)upstream_->Close();
  if (client_) (void)client_->Close();
}

uint32_t Session::Interest(int side) const {
  if (side == kUpstream) {
    if (!upstream_) return 0;
    if (state_ == State::kDialing) return base::Poller::kWrite;
    if (state_ == State::kHandshake) {
      return request_sent_ < onward_->Request().size() ? base::Poller::kWrite : base::Poller::kRead;
    }
    return 0;
  }
  if (state_ == State::kAnswering) return base::Poller::kWrite;
  if (state_ == State::kLingering) return base::Poller::kRead;
  return 0;
}

base::Conn* Session::conn(int side) const {
  return side == kClient ? client_.get() : upstream_.get();
}

void Session::Begin(base::MonoTime now) {
  from_ = client_->RemoteAddr();
  answer_by_ = now + AnswerWithin(request_.hops.size() - 1);
  // From here on the client has shown the key.
  if (!context_.replays->FirstSeen(request_, now)) {
    Refuse(tlv::TLVReplyErrNexthop,
           base::Errorf("session %s came with this route before: a replayed request",
                        request_.session),
           now);
    return;
  }
  if (!ticket_.AddSession(request_.session)) {
    Refuse(tlv::TLVReplyErrNexthop,
           base::Errorf("session %s is in service %d times already", request_.session,
                        context_.session_limit),
           now);
    return;
  }
  Resolve(request_.dst, Policy::Role::kDestination, now);
}

// ---- Checks ----------------------------------------------------------------

void Session::Resolve(std::string_view target, Policy::Role role, base::MonoTime now) {
  target_ = std::string(target);
  role_ = role;
  lookup_ = context_.policy->Prepare(target_, role_);
  if (lookup_.refused.err || lookup_.host.empty()) {
    Judged(context_.policy->Judge(target_, role_, lookup_, {}), now);
    return;
  }
  state_ = State::kLookup;
  deadline_ = std::min(now + context_.policy->settings().resolve_timeout, answer_by_);
  if (std::optional<LookupAnswer> answer = lookups_.Start(id_, lookup_.host, deadline_)) {
    OnLookup(std::move(*answer), now);
  }
}

void Session::OnLookup(LookupAnswer answer, base::MonoTime now) {
  if (state_ != State::kLookup) return;
  Judged(context_.policy->Judge(target_, role_, lookup_, answer), now);
}

void Session::Judged(const Policy::Verdict& verdict, base::MonoTime now) {
  if (verdict.err) {
    Refuse(verdict.code, verdict.err, now);
    return;
  }
  if (role_ == Policy::Role::kDestination) {
    if (request_.hops.size() == 1) {
      // The last hop: the destination itself, on the node's own limit.
      Dial(verdict.addrs, context_.settings->dial_timeout, now);
    } else {
      Resolve(request_.hops.front(), Policy::Role::kNextHop, now);
    }
    return;
  }
  // The next node gets the dialer's limits, as on any path it dials.
  Dial(verdict.addrs, proxy::kDialTimeout, now);
}

// ---- Dial --------------------------------------------------------------------

void Session::Dial(std::vector<base::SockAddr> addrs, std::chrono::milliseconds limit,
                   base::MonoTime now) {
  addrs_ = std::move(addrs);
  next_addr_ = 0;
  attempts_ = 0;
  dial_deadline_ = std::min<base::MonoTime>(now + limit, answer_by_);
  first_err_ = base::Error();
  TryNextAddress(now);
}

void Session::TryNextAddress(base::MonoTime now) {
  while (next_addr_ < addrs_.size() && now < dial_deadline_) {
    const base::SockAddr& addr = addrs_[next_addr_];
    auto [conn, err] = base::StartDial(addr, dial_options_);
    if (err) {
      if (!first_err_) first_err_ = err;
      ++next_addr_;
      attempts_ = 0;
      continue;
    }
    upstream_ = std::move(conn);
    state_ = State::kDialing;
    deadline_ = base::DialShare(dial_deadline_, addrs_.size() - next_addr_);
    return;
  }
  base::Error err = std::move(first_err_);
  if (!err) err = addrs_.empty() ? base::NoAddressToDial() : base::DialTimedOut(addrs_.front());
  OnwardFailed(std::move(err), now);
}

void Session::AddressFailed(base::Error err, bool again, base::MonoTime now) {
  CloseUpstream();
  if (!first_err_) first_err_ = std::move(err);
  if (!again || ++attempts_ >= base::kSelfConnectAttempts) {
    ++next_addr_;
    attempts_ = 0;
  }
  TryNextAddress(now);
}

void Session::Connected(base::MonoTime now) {
  if (request_.hops.size() == 1) {
    Answer(tlv::TLVReplyOk, tlv::TLVReplyNoErr, "", {}, now);
    return;
  }
  // The next node is handed the rest of the route, as the blocking dialer
  // hands it: our session id, the hops after it and the destination.
  const std::string nexthops = JoinedHops(request_.hops);
  auto [handshake, err] = proxy::GaClientHandshake::Start(
      proxy::HandshakeKey(), {request_.session, nexthops, request_.dst});
  if (err) {
    OnwardFailed(std::move(err), now);
    return;
  }
  onward_.emplace(std::move(handshake));
  request_sent_ = 0;
  state_ = State::kHandshake;
  deadline_ = std::min<base::MonoTime>(now + proxy::kHandshakeTimeout, answer_by_);
  OnwardStep(base::Poller::kWrite, now);
}

// ---- Onward handshake ----------------------------------------------------------

namespace {

// The handshake machine logs what is wrong with a next node's answer line
// by line, as a dialer run by hand must. Here the refusal that follows
// carries the same reason and is summarised, and those lines would let a
// client with the key write the log at its request rate through a next
// hop of its own.
template <class F>
auto Quietly(F&& call) {
  const base::log::MuteThisThread mute;
  return call();
}

}  // namespace

void Session::OnwardStep(uint32_t ready, base::MonoTime now) {
  const std::span<const uint8_t> request = onward_->Request();
  if (request_sent_ < request.size()) {
    if (!(ready & base::Poller::kWrite)) return;
    const base::IoResult w = base::WriteNow(*upstream_, request.subspan(request_sent_));
    request_sent_ += w.n;
    if (w.err && !w.err.Is(base::ErrWouldBlock)) {
      OnwardFailed(Quietly([&] { return onward_->WriteFailed(w.err); }), now);
      return;
    }
    if (request_sent_ < request.size()) return;
    // The answer usually needs a round trip: wait for it.
    return;
  }
  if (!(ready & base::Poller::kRead)) return;
  std::array<uint8_t, tlv::TlvMaxPktLen> buf;
  for (;;) {
    const base::IoResult r = base::ReadNow(*upstream_, buf);
    if (r.n > 0) {
      const std::span<const uint8_t> got = std::span(buf).first(r.n);
      proxy::GaClientHandshake::Step step = Quietly([&] { return onward_->Feed(got); });
      if (step.status == proxy::GaClientHandshake::Status::kFailed) {
        OnwardFailed(std::move(step.err), now);
        return;
      }
      if (step.status == proxy::GaClientHandshake::Status::kAccepted) {
        onward_.reset();
        Answer(tlv::TLVReplyOk, tlv::TLVReplyNoErr, "", got.subspan(step.consumed), now);
        return;
      }
    }
    if (r.err.Is(base::ErrWouldBlock)) return;
    if (r.err.Is(base::ErrEOF)) {
      OnwardFailed(onward_->EndOfStream(), now);
      return;
    }
    if (r.err) {
      OnwardFailed(r.err, now);
      return;
    }
  }
}

void Session::OnwardFailed(base::Error err, base::MonoTime now) {
  CloseUpstream();
  onward_.reset();
  // A refusal further on keeps its meaning for our client.
  const uint32_t code =
      err.Is(ctrl::ErrGaTlvReplyBlacklist) ? tlv::TLVReplyErrBlacklist : tlv::TLVReplyErrNexthop;
  Refuse(code, std::move(err), now);
}

// ---- Answer ------------------------------------------------------------------

void Session::Answer(uint8_t code, uint32_t errCode, std::string_view message,
                     std::span<const uint8_t> after, base::MonoTime now) {
  auto [answer, err] = EncodeAnswer(*cipher_, code, errCode, message);
  state_ = State::kAnswering;
  // The answer gets a limit of its own: the dial may have used up the
  // request's.
  deadline_ = now + context_.settings->request_timeout;
  if (err) {
    Answered(std::move(err), now);
    return;
  }
  out_ = std::move(answer);
  // From here on the bytes are the application's and pass untransformed.
  out_.insert(out_.end(), after.begin(), after.end());
  answered_with_ = after.size();
  out_sent_ = 0;
  AnswerStep(now);
}

void Session::AnswerStep(base::MonoTime now) {
  const base::IoResult w = base::WriteNow(*client_, std::span(out_).subspan(out_sent_));
  out_sent_ += w.n;
  if (w.err && !w.err.Is(base::ErrWouldBlock)) {
    Answered(w.err, now);
    return;
  }
  if (out_sent_ == out_.size()) Answered(base::Error(), now);
}

void Session::Answered(base::Error err, base::MonoTime now) {
  out_ = {};
  if (refusing_) {
    const bool answered = !err;
    context_.summary->Warn(
        kRefusedRequests,
        base::Sprintf("[%v] conn %v => %v refused, errCode:%v, err:%v, answered:%v, duration:%vms",
                      LogLabel(request_.session), from_, LogLabel(request_.dst), refusal_code_,
                      LogLabel(refusal_.Message()), answered, MillisSince(start_ns_)));
    if (!answered) {
      Finish();
      return;
    }
    // A client already gone makes the drain end at once.
    (void)client_->CloseWrite();
    state_ = State::kLingering;
    deadline_ = now + kLinger;
    LingerStep();
    return;
  }
  if (err) {
    context_.summary->Warn(
        kRefusedRequests,
        base::Sprintf("[%v] conn %v => %v: answer not sent: %v", LogLabel(request_.session), from_,
                      LogLabel(request_.dst), err));
    Finish();
    return;
  }
  established_ = true;
  Finish();
}

void Session::Refuse(uint32_t errCode, base::Error err, base::MonoTime now) {
  CloseUpstream();
  refusing_ = true;
  refusal_code_ = errCode;
  refusal_ = std::move(err);
  Answer(tlv::TLVReplyFailed, errCode, refusal_.Message(), {}, now);
}

void Session::LingerStep() {
  std::array<uint8_t, 4096> buf;
  while (lingered_ < kLingerBytes) {
    const base::IoResult r = base::ReadNow(*client_, buf);
    lingered_ += r.n;
    if (r.err.Is(base::ErrWouldBlock)) return;
    if (r.err) break;
  }
  Finish();
}

// ---- Driving -------------------------------------------------------------------

void Session::OnReady(int side, uint32_t ready, base::MonoTime now) {
  switch (state_) {
    case State::kDialing:
      if (side == kUpstream) {
        if (base::Error err = base::FinishDial(*upstream_, ready == base::Poller::kWrite)) {
          const bool again = err.Message().ends_with("connect: self-connect");
          AddressFailed(std::move(err), again, now);
        } else {
          Connected(now);
        }
      }
      return;
    case State::kHandshake:
      if (side == kUpstream) OnwardStep(ready, now);
      return;
    case State::kAnswering:
      if (side == kClient) AnswerStep(now);
      return;
    case State::kLingering:
      if (side == kClient) LingerStep();
      return;
    case State::kLookup:
    case State::kOver:
      return;
  }
}

void Session::OnTime(base::MonoTime now) {
  if (now < deadline_) return;
  switch (state_) {
    case State::kLookup:
      // The lookup's own deadline: the words a lookup that ran out gives.
      Judged(context_.policy->Judge(target_, role_, lookup_,
                                    {{},
                                     base::Error::Wrap(base::ErrDeadlineExceeded,
                                                       base::Sprintf("lookup %s: %v", lookup_.host,
                                                                     base::ErrDeadlineExceeded))}),
             now);
      return;
    case State::kDialing:
      AddressFailed(base::DialTimedOut(addrs_[next_addr_]), false, now);
      return;
    case State::kHandshake: {
      const bool writing = request_sent_ < onward_->Request().size();
      OnwardFailed(TimedOut(writing ? "write" : "read", *upstream_), now);
      return;
    }
    case State::kAnswering:
      Answered(TimedOut("write", *client_), now);
      return;
    case State::kLingering:
      Finish();
      return;
    case State::kOver:
      return;
  }
}

void Session::ClientGone(base::MonoTime /*now*/) {
  CloseUpstream();
  context_.summary->Warn(
      kRefusedRequests,
      base::Sprintf("[%v] conn %v => %v: client gone before the answer, duration:%vms",
                    LogLabel(request_.session), from_, LogLabel(request_.dst),
                    MillisSince(start_ns_)));
  Finish();
}

void Session::CloseUpstream() {
  if (upstream_) retired_.push_back(std::move(upstream_));
}

std::unique_ptr<RelayPair> Session::TakePair() {
  if (!established_) return nullptr;
  established_ = false;
  auto pair = std::make_unique<RelayPair>();
  pair->session = request_.session;
  pair->from = from_;
  pair->dst = request_.dst;
  pair->hops = request_.hops.size();
  pair->start_ns = start_ns_;
  pair->client = std::move(client_);
  pair->upstream = std::move(upstream_);
  pair->behind = std::move(behind_);
  pair->answered_with = answered_with_;
  pair->ticket = std::move(ticket_);
  return pair;
}

}  // namespace speedup_node
