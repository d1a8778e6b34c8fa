#include "tool/speedup_node/policy.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "tlv/tlv.h"

namespace speedup_node {
namespace {

// True when `ip` is an address of one of this machine's interfaces. Asked
// afresh every time: interfaces come and go while the node runs.
bool IsLocalInterfaceAddress(const Ip& ip) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    base::SockAddr addr;
    const size_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&addr.ss, a->ifa_addr, len);
    addr.len = static_cast<socklen_t>(len);
    found = IpOf(addr) == ip;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

SelfAddress::SelfAddress(const base::SockAddr& listening)
    : ip_(IpOf(listening)), port_(listening.Port()) {}

bool SelfAddress::Matches(const base::SockAddr& addr) const {
  if (addr.Port() != port_ || ip_.family == 0) return false;
  const Ip ip = IpOf(addr);
  if (!ip_.IsUnspecified()) return ip == ip_;
  // A wildcard listener: 0.0.0.0 takes IPv4 only, :: takes both (the
  // listener leaves IPv6-only off).
  if (ip_.family == AF_INET && ip.family != AF_INET) return false;
  return ip.IsLoopback() || ip.IsUnspecified() || IsLocalInterfaceAddress(ip);
}

Policy::Policy(PolicySettings settings) : settings_(std::move(settings)), self_(settings_.self) {}

Policy::Verdict Policy::Check(std::string_view hostport, Role role) const {
  const char* what = role == Role::kDestination ? "destination" : "next hop";
  Verdict v;
  auto refuse = [&](uint32_t code, base::Error err) {
    v.code = code;
    v.err = std::move(err);
    return v;
  };
  auto [parts, split_err] = base::SplitHostPort(hostport);
  if (split_err) return refuse(tlv::TLVReplyErrNexthop, split_err);
  auto [port, port_err] = base::ParsePort(parts.port);
  if (port_err) return refuse(tlv::TLVReplyErrNexthop, port_err);
  const std::string& host = parts.host;
  if (host.empty()) {
    return refuse(
        tlv::TLVReplyErrNexthop,
        base::Errorf("%s %s names no host, which would reach this machine", what, hostport));
  }
  std::vector<base::SockAddr> addrs;
  if (const std::optional<base::SockAddr> literal = base::ParseIpLiteral(host, port)) {
    addrs.push_back(*literal);
  } else {
    const base::MonoTime deadline = base::MonoNow() + settings_.resolve_timeout;
    auto [found, err] =
        settings_.resolve ? settings_.resolve(host, deadline) : base::Resolve(host, deadline);
    if (err) return refuse(tlv::TLVReplyErrNexthop, base::Errorf("%s %s: %v", what, hostport, err));
    for (base::SockAddr& a : found) a.SetPort(port);
    addrs = std::move(found);
  }
  if (addrs.empty()) {
    return refuse(tlv::TLVReplyErrNexthop, base::Errorf("%s %s has no address", what, hostport));
  }

  // Every address counts for a refusal: a name must not pass because one of
  // its addresses happens to come first.
  for (const base::SockAddr& a : addrs) {
    // The address as checked, when the client wrote it otherwise.
    std::string seen = a.ToNetAddr().String();
    seen = seen == hostport ? std::string() : " (" + seen + ")";
    if (IpOf(a).IsUnspecified()) {
      return refuse(tlv::TLVReplyErrNexthop,
                    base::Errorf("%s %s%s names no host, which would reach this machine", what,
                                 hostport, seen));
    }
    if (role == Role::kNextHop) continue;
    if (settings_.block.Matches(a)) {
      return refuse(tlv::TLVReplyErrBlacklist,
                    base::Errorf("destination %s%s is blocked: blacklist", hostport, seen));
    }
    if (self_.Matches(a)) {
      return refuse(
          tlv::TLVReplyErrNexthop,
          base::Errorf("destination %s%s is this node, which is no destination", hostport, seen));
    }
  }
  // A name that is the node itself means the node, whatever else it has.
  if (role == Role::kNextHop) {
    for (const base::SockAddr& a : addrs) {
      if (self_.Matches(a)) {
        v.addr = a;
        return v;
      }
    }
  }
  for (const base::SockAddr& a : addrs) {
    if (settings_.allow.Matches(a)) {
      v.addr = a;
      return v;
    }
  }
  std::string seen = addrs.front().ToNetAddr().String();
  seen = seen == hostport ? std::string() : " (" + seen + ")";
  return refuse(tlv::TLVReplyErrNexthop,
                base::Errorf("%s %s%s is not in the allow list", what, hostport, seen));
}

}  // namespace speedup_node
