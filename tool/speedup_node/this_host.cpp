/*
 * Decides whether an address, or a range given by a rule, reaches this machine. Loopback and the
 * unspecified addresses are tested first; only if they do not match is the interface list fetched,
 * from the caller's function or from getifaddrs. The list is then kept in the object and filled in
 * without a lock, so one object must not be shared between threads unguarded.
 */
#include "tool/speedup_node/this_host.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/address.h"
#include "base/error_text.h"
#include "base/log.h"

namespace speedup_node {
namespace {

Ip Address(int family, std::initializer_list<uint8_t> leading) {
  Ip ip;
  ip.family = family;
  std::copy(leading.begin(), leading.end(), ip.bytes.begin());
  return ip;
}

// The prefix length that covers exactly one address: 4 bytes give 32, 16 bytes give 128.
int FullBits(const Ip& ip) {
  return static_cast<int>(ip.size()) * 8;
}

}  // namespace

std::vector<Ip> SystemInterfaceAddresses() {
  std::vector<Ip> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    // Loopback and the wildcard still count as this machine; its other
    // addresses go unrecognised, which an operator must hear about (a
    // sandbox without netlink sockets, say).
    base::log::Warnf("cannot list this machine's addresses: %s; only loopback counts as its own",
                     base::ErrnoText(errno));
    return out;
  }
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs also lists interfaces that have no address.
    if (a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    base::SockAddr addr;
    // The entry is only as long as its family's struct; copying a whole sockaddr_storage could
    // read past it.
    const size_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&addr.ss, a->ifa_addr, len);
    addr.len = static_cast<socklen_t>(len);
    out.push_back(IpOf(addr));
  }
  freeifaddrs(list);
  return out;
}

ThisHost::ThisHost(InterfaceAddressesFunc interfaces) : source_(std::move(interfaces)) {}

bool ThisHost::Has(const Ip& ip) {
  if (ip.IsLoopback() || ip.IsUnspecified()) return true;
  const std::vector<Ip>& interfaces = Interfaces();
  return std::find(interfaces.begin(), interfaces.end(), ip) != interfaces.end();
}

bool ThisHost::Overlaps(const AddressRule& rule) {
  static const Ip kLoopback4 = Address(AF_INET, {127});
  static const Ip kLoopback6 = [] {
    Ip ip = Address(AF_INET6, {});
    ip.bytes[15] = 1;
    return ip;
  }();
  static const Ip kUnspecified4 = Address(AF_INET, {});
  static const Ip kUnspecified6 = Address(AF_INET6, {});
  if (rule.Overlaps(kLoopback4, 8) || rule.Overlaps(kLoopback6, 128) ||
      rule.Overlaps(kUnspecified4, 32) || rule.Overlaps(kUnspecified6, 128)) {
    return true;
  }
  const std::vector<Ip>& interfaces = Interfaces();
  return std::any_of(interfaces.begin(), interfaces.end(),
                     [&](const Ip& ip) { return rule.Overlaps(ip, FullBits(ip)); });
}

const std::vector<Ip>& ThisHost::Interfaces() {
  // An empty list is remembered too, so a failed listing is not tried again by this object.
  if (!interfaces_) interfaces_ = source_ ? source_() : SystemInterfaceAddresses();
  return *interfaces_;
}

}  // namespace speedup_node
