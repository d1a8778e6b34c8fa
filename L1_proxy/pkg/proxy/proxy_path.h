// Dial paths and their dialing.
//
// A DialPath is an ordered list of hops. Dialing connects to the first hop
// over TCP; for a path of two or more hops it then performs the GA
// handshake with that hop (the machine of ga_client.h, driven by blocking
// reads and writes), telling it a session id, the remaining hops and the
// destination. On success the raw connection is
// handed back and carries the caller's bytes unchanged from then on. The
// handshake's key is the process-wide setting of handshake_key.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"

namespace proxy {

// Result codes of DailPathResponse::ErrCode. The dial sets 0, 41, 51, 52.
inline constexpr int64_t DialPathInfo_Default_Code = -1;
inline constexpr int64_t DialPathInfo_ErrReason_Secret_Code = 1;
inline constexpr int64_t DialPathInfo_ErrReason_Cipher_Code = 2;
inline constexpr int64_t DialPathInfo_ErrReason_Proto_Code = 3;
inline constexpr int64_t DialPathInfo_ErrReason_ServerPath_NoPathNode_Code = 41;
inline constexpr int64_t DialPathInfo_ErrReason_DialFailed_Code = 51;
inline constexpr int64_t DialPathInfo_ErrReason_Blacklist_Code = 52;
inline constexpr int64_t DialPathInfo_ErrReason_DialAppWriteFailed_Code = 61;
inline constexpr int64_t DialPathInfo_ErrReason_DialAppReadFailed_Code = 62;
inline constexpr int64_t DialPathInfo_ErrReason_DialAppDeadlineFailed_Code = 63;
inline constexpr int64_t DialPathInfo_ErrReason_DialAppRespInvalid_Code = 68;

// Limit for the TCP connect (name resolution included).
inline constexpr std::chrono::milliseconds kDialTimeout{3000};
// Limit for the handshake once the TCP connection stands: request write and
// reply read together, so a silent entry node cannot hold a dial forever.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{3000};
// Read-ahead of a dialed connection (base::DialOptions): room for an
// ordinary answer and what may follow it, so that the answer's header and
// body come in one read.
inline constexpr size_t kHandshakeReadAhead = 512;

// One hop.
struct DialPathNode {
  std::string NodeType;  // "SpeedUpOn", "SpeedUpOff", "App", ...
  std::string Proto;     // must be "tlv" for the dialed hop of a multi-hop path
  std::string Nexthop;   // host:port
  std::string FwdIf;     // per-hop forwarding interface; not used by the dial

  // Opens a connection to `addr` over `network` ("tcp"); does not use the
  // node itself. `fwdIf` is only logged.
  base::Result<std::unique_ptr<base::Conn>> Dial(std::string_view network, std::string_view addr,
                                                 std::string_view fwdIf) const;

  // The GA handshake over an established `conn`; never closes it.
  // `network` is not used: the parameter is part of the operation's agreed
  // signature, which callers of the wider code base share.
  base::Error Connect(const base::Context& ctx, base::Conn& conn, std::string_view network,
                      std::string_view nexthops, std::string_view dstAddr) const;
};
void AppendValue(std::string& out, const DialPathNode& node, const base::FormatSpec& style);

// One path.
struct DialPath {
  std::string ConnId;
  uint8_t Flag = 0;
  std::vector<DialPathNode> PathNodes;
  std::string FwdIf;

  // Dials the first hop and, for two or more hops, runs the handshake.
  base::Result<std::unique_ptr<base::Conn>> GetConn(const base::Context& ctx,
                                                    std::string_view network,
                                                    std::string_view dstAddr) const;
  // GetConn's part after the connect, over `conn`, already connected to
  // the first hop by a caller that picked its address itself: closes it on
  // failure, and hands it back free of deadlines on success.
  base::Result<std::unique_ptr<base::Conn>> HandshakeOver(const base::Context& ctx,
                                                          std::unique_ptr<base::Conn> conn,
                                                          std::string_view network,
                                                          std::string_view dstAddr) const;

  // "@A@B@C@0": each hop's address after "@", then "@" and Flag in hex.
  std::string LogString() const;

  // Renderings and flags for callers that keep, compare or show paths.
  std::string Key(std::string_view network) const;  // tcp@A@B@C@@K
  std::string String() const;                       // (0)A=B=C=K
  std::vector<std::string> ToArray() const;         // [tlv]A, [tlv]B, ...
  // The last hop itself, so changes through it change the path; nullptr
  // for a path without hops.
  DialPathNode* LastNode();
  const DialPathNode* LastNode() const;
  // Host and port of the last hop's address. A bracketed IPv6 host loses
  // its brackets ("[::1]:80" gives ::1 and 80); other addresses split at
  // every colon, first piece host, last piece port.
  std::pair<std::string, std::string> GetLastAddr() const;
  void SetFlag(uint8_t flag);           // adds bits, never clears
  bool CheckFlag(uint8_t cflag) const;  // every bit of cflag set?
  std::string GetPathType() const;      // "speedup" or "direct"
};
// The plain record form used in log lines: {ConnId Flag [hops] FwdIf}.
void AppendValue(std::string& out, const DialPath& path, const base::FormatSpec& style);

// Outcome record of a dial. "Dail" is spelled so on purpose: the name is
// shared with the wider code base, which uses it as it stands.
struct DailPathResponse {
  std::string NexthopEnv;
  int64_t ErrCode = 0;
  int64_t ErrSubCode = 0;
};
void AppendValue(std::string& out, const DailPathResponse& resp, const base::FormatSpec& style);

// The control-plane controller set of the wider code base; the dialer
// never consults it.
struct Controller {};

// Not a Result: the response record is part of the outcome also when the
// dial fails, its ErrCode saying how.
struct DialResult {
  std::unique_ptr<base::Conn> conn;  // present exactly when err is empty
  DailPathResponse resp;
  base::Error err;
};

struct Proxy {
  const ::proxy::Controller* Controller = nullptr;
  std::string ProxyId;

  // Dials `path` (a copy) towards `dstAddr`, timing and logging the dial.
  // `sessionId` and `idx` label the log lines only.
  DialResult DialTcpWithOnePath(const base::Context& ctx, std::string_view sessionId, int idx,
                                DialPath path, std::string_view dstAddr) const;
};

}  // namespace proxy
