#include "L1_proxy/pkg/proxy/proxy_path.h"

#include <array>
#include <optional>
#include <span>

#include "L1_proxy/pkg/ctrl/connect_server.h"
#include "L1_proxy/pkg/proxy/ga_client.h"
#include "L1_proxy/pkg/proxy/handshake_key.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/tcp.h"
#include "base/uuid.h"
#include "tlv/tlv.h"

namespace proxy {
namespace {

// The session id a handshake announces: the caller's (an empty text
// included), else a fresh random one.
std::string SessionIdOf(const base::Context& ctx) {
  if (std::optional<std::string> id = ctrl::SessionIdFrom(ctx)) return *std::move(id);
  return base::NewUUIDv4();
}

}  // namespace

void AppendValue(std::string& out, const DialPathNode& node, const base::FormatSpec& style) {
  base::RecordWriter(out, style)
      .Field("NodeType", node.NodeType)
      .Field("Proto", node.Proto)
      .Field("Nexthop", node.Nexthop)
      .Field("FwdIf", node.FwdIf)
      .Finish();
}

void AppendValue(std::string& out, const DialPath& path, const base::FormatSpec& style) {
  base::RecordWriter(out, style)
      .Field("ConnId", path.ConnId)
      .Field("Flag", path.Flag)
      .Field("PathNodes", path.PathNodes)
      .Field("FwdIf", path.FwdIf)
      .Finish();
}

void AppendValue(std::string& out, const DailPathResponse& resp, const base::FormatSpec& style) {
  base::RecordWriter(out, style)
      .Field("NexthopEnv", resp.NexthopEnv)
      .Field("ErrCode", resp.ErrCode)
      .Field("ErrSubCode", resp.ErrSubCode)
      .Finish();
}

DialResult Proxy::DialTcpWithOnePath(const base::Context& ctx, std::string_view sessionId, int idx,
                                     DialPath path, std::string_view dstAddr) const {
  DialResult result;
  if (path.PathNodes.empty()) {
    result.resp.ErrCode = DialPathInfo_ErrReason_ServerPath_NoPathNode_Code;
    result.err = base::Error::New("empty_pathnode");
    return result;
  }

  // On the monotonic clock: a step of the wall clock must not make a dial
  // time negative or huge.
  const int64_t t1 = base::MonotonicMillis();
  auto [conn, err] = path.GetConn(ctx, "tcp", dstAddr);
  if (err) {
    if (err.Is(ctrl::ErrGaTlvReplyBlacklist)) {
      base::log::Debugf("[%v][DialTcpWithOnePath] GetConn failed blacklist by path[%v]:%v, err:%v",
                        sessionId, idx, path, err);
      result.resp.ErrCode = DialPathInfo_ErrReason_Blacklist_Code;
    } else {
      base::log::Warnf("[%v][DialTcpWithOnePath] GetConn failed by path[%v]:%v, err:%v", sessionId,
                       idx, path, err);
      result.resp.ErrCode = DialPathInfo_ErrReason_DialFailed_Code;
    }
    result.err = std::move(err);
    return result;
  }

  const int64_t dialTime = base::MonotonicMillis() - t1;
  base::log::Infof("[%v][DialTcpWithOnePath] GetConn success by path[%v]:%v, dialtime:%v",
                   sessionId, idx, path.LogString(), dialTime);
  result.conn = std::move(conn);
  return result;
}

base::Result<std::unique_ptr<base::Conn>> DialPath::GetConn(const base::Context& ctx,
                                                            std::string_view network,
                                                            std::string_view dstAddr) const {
  if (PathNodes.empty()) {
    return {nullptr, base::Errorf("[ConnectorPath] GetConn failed, empty connpath")};
  }
  const DialPathNode& first = PathNodes.front();
  auto [conn, err] = first.Dial(network, first.Nexthop, FwdIf);
  if (err) return {nullptr, std::move(err)};
  return HandshakeOver(ctx, std::move(conn), network, dstAddr);
}

base::Result<std::unique_ptr<base::Conn>> DialPath::HandshakeOver(const base::Context& ctx,
                                                                  std::unique_ptr<base::Conn> conn,
                                                                  std::string_view network,
                                                                  std::string_view dstAddr) const {
  if (PathNodes.size() <= 1) return {std::move(conn), base::Error()};
  const DialPathNode& first = PathNodes.front();
  if (first.Proto != "tlv") {
    (void)conn->Close();  // the refusal is the error to report, not the close
    return {nullptr, base::Error::New("not support proto")};
  }

  std::string nexthops;
  for (size_t i = 1; i < PathNodes.size(); ++i) {
    if (i > 1) nexthops += ';';
    nexthops += PathNodes[i].Nexthop;
  }

  // The handshake gets its own limit, cleared before the connection is
  // handed over so the caller starts with a connection free of deadlines.
  // A connection that cannot take a deadline is already broken; the
  // handshake then fails on its own and says why.
  (void)conn->SetDeadline(base::Now() + kHandshakeTimeout);
  if (base::Error err = first.Connect(ctx, *conn, network, nexthops, dstAddr)) {
    (void)conn->Close();  // the handshake's failure is the error to report
    return {nullptr, std::move(err)};
  }
  if (base::Error clear = conn->SetDeadline(base::Time{})) {
    (void)conn->Close();
    return {nullptr, std::move(clear)};
  }
  return {std::move(conn), base::Error()};
}

base::Result<std::unique_ptr<base::Conn>> DialPathNode::Dial(std::string_view network,
                                                             std::string_view addr,
                                                             std::string_view fwdIf) const {
  base::log::Tracef("[DialPathNode] Dial %v, addr:%v, fwdIf:%v", network, addr, fwdIf);
  if (network == "udp") return {nullptr, base::Error::New("udp not support")};
  if (network != "tcp") return {nullptr, base::Errorf("invalid network:%v", network)};

  base::DialOptions options;
  options.timeout = kDialTimeout;
  // The handshake's answer, header and body, in one read; what a peer sends
  // right behind it stays in the connection for whoever reads next.
  options.read_ahead = kHandshakeReadAhead;
  auto [conn, err] = base::DialTCP(addr, options);
  if (err) return {nullptr, std::move(err)};
  // The local address costs a system call: asked for only when the line is
  // written.
  if (base::log::Enabled(base::log::Level::kTrace)) {
    base::log::Tracef("[ConnectorPathNode] Dial success localAddr:%v, remoteAddr:%v",
                      conn->LocalAddr(), conn->RemoteAddr());
  }
  return {std::move(conn), base::Error()};
}

base::Error DialPathNode::Connect(const base::Context& ctx, base::Conn& conn,
                                  std::string_view /*network: kept, see the header*/,
                                  std::string_view nexthops, std::string_view dstAddr) const {
  auto [handshake, err] =
      GaClientHandshake::Start(HandshakeCipherKey(), {SessionIdOf(ctx), nexthops, dstAddr});
  if (err) return err;
  if (base::IoResult w = conn.Write(handshake.Request()); w.err) {
    return handshake.WriteFailed(std::move(w.err));
  }
  // Exact-length reads of what the answer still wants: never a byte past
  // it, so whatever follows stays in the connection for the caller, and
  // the stream's end reads as it does for any packet.
  std::array<uint8_t, tlv::TlvMaxPktLen> buf;
  for (;;) {
    const std::span<uint8_t> part = std::span(buf).first(handshake.Wanted());
    if (base::IoResult r = base::ReadFull(conn, part); r.err) return std::move(r.err);
    GaClientHandshake::Step step = handshake.Feed(part);
    if (step.status != GaClientHandshake::Status::kNeedMore) return std::move(step.err);
  }
}

std::string DialPath::LogString() const {
  std::string out;
  // Each hop with its "@", and the flag's hex digits.
  size_t room = 1 + 2 * sizeof Flag;
  for (const DialPathNode& node : PathNodes) room += 1 + node.Nexthop.size();
  out.reserve(room);
  for (const DialPathNode& node : PathNodes) {
    out += '@';
    out += node.Nexthop;
  }
  out += '@';
  base::AppendF(out, "%X", Flag);
  return out;
}

}  // namespace proxy
