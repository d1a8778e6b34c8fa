#include "tool/speedup_node/policy.h"

#include <netinet/in.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "tlv/tlv.h"

namespace speedup_node {

SelfAddress::SelfAddress(const base::SockAddr& listening)
    : ip_(IpOf(listening)), port_(listening.Port()) {}

bool SelfAddress::Matches(const base::SockAddr& addr, ThisHost& machine) const {
  if (addr.Port() != port_ || ip_.family == 0) return false;
  const Ip ip = IpOf(addr);
  if (!ip_.IsUnspecified()) return ip == ip_;
  // A wildcard listener: 0.0.0.0 takes IPv4 only, :: takes both (the
  // listener turns IPv6-only off, whatever the system's default).
  if (ip_.family == AF_INET && ip.family != AF_INET) return false;
  return machine.Has(ip);
}

Policy::Policy(PolicySettings settings) : settings_(std::move(settings)), self_(settings_.self) {}

bool Policy::BlocksThisHostAt(uint16_t port, ThisHost& machine) const {
  for (const AddressRule& rule : settings_.block.rules()) {
    if ((rule.port == 0 || rule.port == port) && machine.Overlaps(rule)) return true;
  }
  return false;
}

namespace {

const char* RoleName(Policy::Role role) {
  return role == Policy::Role::kDestination ? "destination" : "next hop";
}

}  // namespace

Policy::Lookup Policy::Prepare(std::string_view hostport, Role role) const {
  Lookup out;
  auto refuse = [&](base::Error err) {
    out.refused.code = tlv::TLVReplyErrNexthop;
    out.refused.err = std::move(err);
    return out;
  };
  auto [parts, split_err] = base::SplitHostPort(hostport);
  if (split_err) return refuse(split_err);
  auto [port, port_err] = base::ParsePort(parts.port);
  if (port_err) return refuse(port_err);
  if (parts.host.empty()) {
    return refuse(base::Errorf("%s %s names no host, which would reach this machine",
                               RoleName(role), hostport));
  }
  out.port = port;
  if (const std::optional<base::SockAddr> literal = base::ParseIpLiteral(parts.host, port)) {
    out.addrs.push_back(*literal);
  } else {
    out.host = std::move(parts.host);
  }
  return out;
}

Policy::Verdict Policy::Judge(std::string_view hostport, Role role, const Lookup& lookup,
                              const base::Result<std::vector<base::SockAddr>>& found) const {
  if (lookup.refused.err) return lookup.refused;
  const char* what = RoleName(role);
  Verdict v;
  auto refuse = [&](uint32_t code, base::Error err) {
    v.code = code;
    v.err = std::move(err);
    return v;
  };
  std::vector<base::SockAddr> resolved;
  std::span<const base::SockAddr> addrs = lookup.addrs;
  if (!lookup.host.empty()) {
    if (found.err) {
      return refuse(tlv::TLVReplyErrNexthop, base::Errorf("%s %s: %v", what, hostport, found.err));
    }
    resolved = found.value;
    for (base::SockAddr& a : resolved) a.SetPort(lookup.port);
    addrs = resolved;
  }
  if (addrs.empty()) {
    return refuse(tlv::TLVReplyErrNexthop, base::Errorf("%s %s has no address", what, hostport));
  }

  // The address as checked, when the client wrote it otherwise: for the
  // text of a refusal only.
  auto seen_as = [hostport](const base::SockAddr& a) {
    const std::string seen = a.ToNetAddr().String();
    return seen == hostport ? std::string() : " (" + seen + ")";
  };
  ThisHost machine(settings_.interfaces);
  const bool names_no_host = std::any_of(
      addrs.begin(), addrs.end(), [](const base::SockAddr& a) { return IpOf(a).IsUnspecified(); });
  // A next hop that is the node itself means the node, whatever else its
  // name has and whatever the lists say.
  if (role == Role::kNextHop && !names_no_host) {
    for (const base::SockAddr& a : addrs) {
      if (self_.Matches(a, machine)) {
        v.addrs.push_back(a);
        return v;
      }
    }
  }
  // Every address counts for a refusal: a name must not pass because one of
  // its addresses happens to come first. A blocked service is out of reach
  // as a next hop too, where the node would write a request of the
  // client's making to it and tell what it answered.
  for (const base::SockAddr& a : addrs) {
    if (IpOf(a).IsUnspecified()) {
      const std::string seen = seen_as(a);
      return refuse(tlv::TLVReplyErrNexthop,
                    base::Errorf("%s %s%s names no host, which would reach this machine", what,
                                 hostport, seen));
    }
    if (settings_.block.Matches(a)) {
      return refuse(tlv::TLVReplyErrBlacklist,
                    base::Errorf("%s %s%s is blocked: blacklist", what, hostport, seen_as(a)));
    }
    // The cheap question first: most targets meet no entry at their port,
    // and then the interfaces need not be listed.
    if (BlocksThisHostAt(a.Port(), machine) && machine.Has(IpOf(a))) {
      return refuse(tlv::TLVReplyErrBlacklist,
                    base::Errorf("%s %s%s is this machine, blocked at port %d: blacklist", what,
                                 hostport, seen_as(a), a.Port()));
    }
    if (role == Role::kDestination && self_.Matches(a, machine)) {
      return refuse(tlv::TLVReplyErrNexthop,
                    base::Errorf("destination %s%s is this node, which is no destination", hostport,
                                 seen_as(a)));
    }
  }
  v.addrs.reserve(addrs.size());
  for (const base::SockAddr& a : addrs) {
    if (settings_.allow.Matches(a)) v.addrs.push_back(a);
  }
  if (!v.addrs.empty()) return v;
  return refuse(tlv::TLVReplyErrNexthop, base::Errorf("%s %s%s is not in the allow list", what,
                                                      hostport, seen_as(addrs.front())));
}

}  // namespace speedup_node
