#include "tool/speedup_node/session.h"

#include <any>
#include <array>
#include <utility>
#include <vector>

#include "L1_proxy/pkg/ctrl/connect_server.h"
#include "L1_proxy/pkg/proxy/proxy_path.h"
#include "base/context.h"
#include "base/log.h"
#include "base/tcp.h"
#include "secure_connection/cipher.h"
#include "secure_connection/secure_tcp.h"
#include "tlv/tlv.h"
#include "tool/speedup_node/handshake.h"
#include "tool/speedup_node/relay.h"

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
// out. Nobody is left to tell of a failed close.
class Owned {
 public:
  Owned(std::unique_ptr<base::Conn> conn, ConnRegistry& registry)
      : conn_(std::move(conn)), registry_(registry) {
    registered_ = registry_.Add(*conn_);
  }
  ~Owned() {
    if (registered_) registry_.Remove(*conn_);
    if (reset_) {
      (void)conn_->CloseReset();
    } else {
      (void)conn_->Close();
    }
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  // False when the node was already stopping.
  bool registered() const { return registered_; }
  base::Conn& conn() { return *conn_; }
  void CloseWithReset() { reset_ = true; }

 private:
  std::unique_ptr<base::Conn> conn_;
  ConnRegistry& registry_;
  bool registered_ = false;
  bool reset_ = false;
};

std::pair<std::unique_ptr<base::Conn>, base::Error> DialOnward(const GARequest& request,
                                                               const std::vector<std::string>& hops,
                                                               const SessionSettings& settings) {
  // The last hop is the destination's own node, so there is nothing left to
  // hand over: connect to the destination itself.
  if (hops.size() == 1) {
    base::DialOptions options;
    options.timeout = settings.dial_timeout;
    auto [conn, err] = base::DialTCP(request.dst, options);
    return {std::move(conn), std::move(err)};
  }
  proxy::DialPath path;
  path.ConnId = request.session;
  for (size_t i = 0; i < hops.size(); ++i) {
    path.PathNodes.push_back({i + 1 == hops.size() ? "App" : "SpeedUpOff", "tlv", hops[i], ""});
  }
  const base::Context ctx =
      base::Context::Background().WithValue(ctrl::kSessionIdKey, std::any(request.session));
  return path.GetConn(ctx, "tcp", request.dst);
}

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

// Answers with a failure and logs the outcome.
void Refuse(Owned& client, base::Conn& wrapped, const std::string& session, std::string_view dst,
            uint32_t errCode, const base::Error& err, int64_t start_ns) {
  // Without a deadline the answer's write may wait; the session's own limits
  // still end it.
  (void)client.conn().SetWriteDeadline(base::Now() + std::chrono::seconds(3));
  const base::Error werr = WriteAnswer(wrapped, tlv::TLVReplyFailed, errCode, err.Message());
  const int64_t ms = (base::MonotonicNanos() - start_ns) / 1000000;
  base::log::Warnf("[%v] conn %v => %v refused, errCode:%v, err:%v, answered:%v, duration:%vms",
                   LogLabel(session), client.conn().RemoteAddr(), LogLabel(dst), errCode,
                   LogLabel(err.Message()), !werr, ms);
  if (!werr) Linger(client.conn());
}

}  // namespace

void Serve(std::unique_ptr<base::Conn> conn, const SessionSettings& settings,
           ConnRegistry& registry) {
  const int64_t start_ns = base::MonotonicNanos();
  Owned client(std::move(conn), registry);
  if (!client.registered()) return;
  const base::NetAddr from = client.conn().RemoteAddr();

  // One limit for the whole request, so a client that trickles bytes cannot
  // hold the session any longer than a silent one.
  if (base::Error err = client.conn().SetDeadline(base::Now() + settings.request_timeout)) {
    base::log::Warnf("conn %v: %v", from, err);
    return;
  }
  auto [cipher, cerr] = secure_connection::NewCipher(settings.key);
  if (cerr) {
    base::log::Errorf("conn %v: handshake cipher: %v", from, cerr);
    return;
  }
  secure_connection::WrapSecureTCPConn wrapped =
      secure_connection::NewWrapSecureTCPConn(client.conn(), *cipher);

  RequestResult read = ReadRequest(wrapped);
  if (read.status == RequestStatus::kNoRequest) {
    base::log::Warnf("conn %v: no request: %v", from, read.err);
    return;
  }
  if (read.status == RequestStatus::kMalformed) {
    Refuse(client, wrapped, "", "", tlv::TLVReplyErrDecode, read.err, start_ns);
    return;
  }
  const GARequest& request = read.request;

  if (settings.blocked.contains(request.dst)) {
    Refuse(client, wrapped, request.session, request.dst, tlv::TLVReplyErrBlacklist,
           ctrl::ErrGaTlvReplyBlacklist, start_ns);
    return;
  }
  auto [hops, herr] = ParseNexthops(request.nexthop);
  if (herr) {
    Refuse(client, wrapped, request.session, request.dst, tlv::TLVReplyErrNexthop, herr, start_ns);
    return;
  }
  auto [upstream_conn, derr] = DialOnward(request, hops, settings);
  if (derr) {
    // A refusal further on keeps its meaning for our client.
    const uint32_t code =
        derr.Is(ctrl::ErrGaTlvReplyBlacklist) ? tlv::TLVReplyErrBlacklist : tlv::TLVReplyErrNexthop;
    Refuse(client, wrapped, request.session, request.dst, code, derr, start_ns);
    return;
  }
  Owned upstream(std::move(upstream_conn), registry);
  if (!upstream.registered()) return;

  // The dial may have used up the request's limit; the answer gets its own.
  (void)client.conn().SetWriteDeadline(base::Now() + settings.request_timeout);
  if (const base::Error err = WriteAnswer(wrapped, tlv::TLVReplyOk, tlv::TLVReplyNoErr, "")) {
    base::log::Warnf("[%v] conn %v => %v: answer not sent: %v", LogLabel(request.session), from,
                     LogLabel(request.dst), err);
    return;
  }
  // From here on the bytes are the application's and pass untransformed.
  (void)client.conn().SetDeadline(base::Time{});  // the relay sets its own
  const RelayResult relay = Relay(client.conn(), upstream.conn(), settings.idle_timeout);
  const int64_t ms = (base::MonotonicNanos() - start_ns) / 1000000;
  if (relay.err) {
    client.CloseWithReset();
    upstream.CloseWithReset();
    base::log::Warnf("[%v] conn %v => %v cut, hops:%v, up:%v, down:%v, duration:%vms, err:%v",
                     LogLabel(request.session), from, LogLabel(request.dst), hops.size(), relay.up,
                     relay.down, ms, relay.err);
  } else {
    base::log::Infof("[%v] conn %v => %v done, hops:%v, up:%v, down:%v, duration:%vms",
                     LogLabel(request.session), from, LogLabel(request.dst), hops.size(), relay.up,
                     relay.down, ms);
  }
}

}  // namespace speedup_node
