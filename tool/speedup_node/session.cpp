#include "tool/speedup_node/session.h"

#include <array>
#include <utility>
#include <vector>

#include "L1_proxy/pkg/ctrl/connect_server.h"
#include "L1_proxy/pkg/proxy/handshake_key.h"
#include "L1_proxy/pkg/proxy/proxy_path.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/tcp.h"
#include "secure_connection/cipher.h"
#include "secure_connection/secure_tcp.h"
#include "tlv/tlv.h"
#include "tool/speedup_node/handshake.h"

namespace speedup_node {

bool ConnRegistry::Add(base::Conn& conn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return false;
  conns_.insert(&conn);
  return true;
}

void ConnRegistry::Remove(base::Conn& conn) {
  std::lock_guard<std::mutex> lock(mu_);
  conns_.erase(&conn);
}

void ConnRegistry::ShutdownAll() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  for (base::Conn* conn : conns_) {
    // Only the wake-up matters; a direction already ended is no news.
    (void)conn->CloseRead();
    (void)conn->CloseWrite();
  }
}

namespace {

// After an error answer the client may still be sending (the rest of a
// packet we did not read). Closing with unread input would reset the
// connection and could destroy the answer before the client reads it, so
// take in a bounded amount first.
constexpr std::chrono::milliseconds kLinger{500};
constexpr size_t kLingerBytes = 64 * 1024;

// A connection of this session: registered while open, closed on the way
// out unless handed over. Nobody is left to tell of a failed close.
class Owned {
 public:
  Owned(std::unique_ptr<base::Conn> conn, ConnRegistry& registry)
      : conn_(std::move(conn)), registry_(registry) {
    registered_ = registry_.Add(*conn_);
  }
  ~Owned() {
    if (!conn_) return;
    if (registered_) registry_.Remove(*conn_);
    (void)conn_->Close();
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  // False when the node was already stopping.
  bool registered() const { return registered_; }
  base::Conn& conn() { return *conn_; }
  // Hands the connection on; the registry no longer wakes it.
  std::unique_ptr<base::Conn> Release() {
    if (registered_) registry_.Remove(*conn_);
    registered_ = false;
    return std::move(conn_);
  }

 private:
  std::unique_ptr<base::Conn> conn_;
  ConnRegistry& registry_;
  bool registered_ = false;
};

void Linger(base::Conn& conn) {
  // A client already gone makes the reads below end at once.
  (void)conn.CloseWrite();
  (void)conn.SetReadDeadline(base::Now() + kLinger);
  std::array<uint8_t, 4096> buf;
  size_t total = 0;
  while (total < kLingerBytes) {
    const base::IoResult r = conn.Read(buf);
    total += r.n;
    if (r.err) break;
  }
}

int64_t MillisSince(int64_t start_ns) {
  return (base::MonotonicNanos() - start_ns) / 1000000;
}

class Session {
 public:
  Session(Greeted greeted, const SessionContext& context)
      : context_(context),
        settings_(*context.settings),
        client_(std::move(greeted.client), *context.registry),
        cipher_(std::move(greeted.cipher)),
        ticket_(std::move(greeted.ticket)),
        start_ns_(greeted.start_ns),
        request_(std::move(greeted.request)) {}

  std::unique_ptr<RelayPair> Run() {
    if (!client_.registered()) return nullptr;
    from_ = client_.conn().RemoteAddr();
    secure_connection::WrapSecureTCPConn wrapped =
        secure_connection::NewWrapSecureTCPConn(client_.conn(), *cipher_);
    return Relay(wrapped);
  }

 private:
  // From here on the client has shown the key.
  std::unique_ptr<RelayPair> Relay(base::Conn& wrapped) {
    if (!context_.replays->FirstSeen(request_, base::MonoNow())) {
      Refuse(wrapped, tlv::TLVReplyErrNexthop,
             base::Errorf("session %s came with this route before: a replayed request",
                          request_.session));
      return nullptr;
    }
    if (!ticket_.AddSession(request_.session)) {
      Refuse(wrapped, tlv::TLVReplyErrNexthop,
             base::Errorf("session %s is in service %d times already", request_.session,
                          context_.session_limit));
      return nullptr;
    }
    const Policy::Verdict dst = context_.policy->Check(request_.dst, Policy::Role::kDestination);
    if (dst.err) {
      Refuse(wrapped, dst.code, dst.err);
      return nullptr;
    }
    auto [upstream_conn, derr] = DialOnward(dst);
    if (derr) {
      // A refusal further on keeps its meaning for our client.
      const uint32_t code = derr.Is(ctrl::ErrGaTlvReplyBlacklist) ? tlv::TLVReplyErrBlacklist
                                                                  : tlv::TLVReplyErrNexthop;
      Refuse(wrapped, code, derr);
      return nullptr;
    }
    Owned upstream(std::move(upstream_conn), *context_.registry);
    if (!upstream.registered()) return nullptr;

    if (const base::Error err = Answer(wrapped, tlv::TLVReplyOk, tlv::TLVReplyNoErr, "")) {
      context_.summary->Warn(
          kRefusedRequests,
          base::Sprintf("[%v] conn %v => %v: answer not sent: %v", LogLabel(request_.session),
                        from_, LogLabel(request_.dst), err));
      return nullptr;
    }
    // From here on the bytes are the application's and pass untransformed;
    // the relay loop keeps its own limits.
    (void)client_.conn().SetWriteDeadline(base::Time{});
    auto pair = std::make_unique<RelayPair>();
    pair->session = request_.session;
    pair->from = from_;
    pair->dst = request_.dst;
    pair->hops = request_.hops.size();
    pair->start_ns = start_ns_;
    pair->client = client_.Release();
    pair->upstream = upstream.Release();
    pair->ticket = std::move(ticket_);
    return pair;
  }

  // Dials the destination itself on the last hop, else the next node with
  // the rest of the route: always the addresses the policy checked, each in
  // turn until one takes the connection, within one limit.
  base::Result<std::unique_ptr<base::Conn>> DialOnward(const Policy::Verdict& dst) {
    base::DialOptions options;
    // The relay's idle limits end a pair whose peer is gone; keep-alive
    // would only cost each dial its socket options.
    options.keep_alive = std::chrono::seconds(0);
    if (request_.hops.size() == 1) {
      options.timeout = settings_.dial_timeout;
      auto [conn, err] = base::DialTCPAddrs(dst.addrs, options);
      return {std::move(conn), std::move(err)};
    }
    const Policy::Verdict hop =
        context_.policy->Check(request_.hops.front(), Policy::Role::kNextHop);
    if (hop.err) return {nullptr, hop.err};
    // The next node gets the dialer's limits, as on any path it dials.
    options.timeout = proxy::kDialTimeout;
    auto [conn, err] = base::DialTCPAddrs(hop.addrs, options);
    if (err) return {nullptr, std::move(err)};
    proxy::DialPath path;
    path.ConnId = request_.session;
    for (size_t i = 0; i < request_.hops.size(); ++i) {
      const std::string address = i == 0 ? conn->RemoteAddr().String() : request_.hops[i];
      path.PathNodes.push_back(
          {i + 1 == request_.hops.size() ? "App" : "SpeedUpOff", "tlv", address, ""});
    }
    return path.HandshakeOver(ctrl::WithSessionId(base::Context::Background(), request_.session),
                              std::move(conn), "tcp", request_.dst);
  }

  base::Error Answer(base::Conn& wrapped, uint8_t code, uint32_t errCode,
                     std::string_view message) {
    // The answer gets a limit of its own: the dial may have used up the
    // request's. A deadline that cannot be set leaves the write to fail by
    // itself.
    (void)client_.conn().SetWriteDeadline(base::Now() + settings_.request_timeout);
    return WriteAnswer(wrapped, code, errCode, message);
  }

  // Answers a client that has shown the key with a failure and its text.
  void Refuse(base::Conn& wrapped, uint32_t errCode, const base::Error& err) {
    const bool answered = !Answer(wrapped, tlv::TLVReplyFailed, errCode, err.Message());
    context_.summary->Warn(
        kRefusedRequests,
        base::Sprintf("[%v] conn %v => %v refused, errCode:%v, err:%v, answered:%v, duration:%vms",
                      LogLabel(request_.session), from_, LogLabel(request_.dst), errCode,
                      LogLabel(err.Message()), answered, MillisSince(start_ns_)));
    if (answered) Linger(client_.conn());
  }

  const SessionContext& context_;
  const SessionSettings& settings_;
  Owned client_;
  std::unique_ptr<secure_connection::Cipher> cipher_;
  Admission::Ticket ticket_;
  const int64_t start_ns_;
  base::NetAddr from_;
  NodeRequest request_;
};

}  // namespace

std::unique_ptr<RelayPair> Establish(Greeted greeted, const SessionContext& context) {
  return Session(std::move(greeted), context).Run();
}

}  // namespace speedup_node
