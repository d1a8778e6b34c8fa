// The -allow and -block lists: address ranges and host:port entries,
// matched against resolved socket addresses, never against the text a
// client wrote. An IPv4-mapped IPv6 address (::ffff:127.0.0.1) is taken as
// the IPv4 address it carries, on both sides of the match.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/address.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/resolver.h"
#include "base/result.h"

namespace speedup_node {

// An IP address without port: 4 bytes for IPv4 (mapped IPv6 included), 16
// for IPv6. The zone of a link-local address plays no part.
struct Ip {
  int family = 0;  // AF_INET or AF_INET6; 0 for none
  std::array<uint8_t, 16> bytes{};
  size_t size() const;
  bool IsUnspecified() const;  // 0.0.0.0 or ::
  bool IsLoopback() const;     // 127.0.0.0/8 or ::1
  std::string String() const;
  bool operator==(const Ip& other) const;
};

// The address and port of `addr`, an IPv4-mapped address as IPv4.
Ip IpOf(const base::SockAddr& addr);

// One entry: a range of addresses, with any port or one port.
struct AddressRule {
  Ip net;
  int prefix_bits = 0;
  uint16_t port = 0;  // 0: any port
  bool Matches(const Ip& ip, uint16_t port) const;
  std::string String() const;  // 10.0.0.0/8, 192.0.2.1:80, [::1]:80
};

class AddressList {
 public:
  // Parses a comma-separated list; blanks around entries are dropped and
  // empty entries skipped. An entry is
  //   a CIDR range        10.0.0.0/8, ::1/128 (any port)
  //   a bare IP           192.0.2.1 (as /32), ::1 (as /128) (any port)
  //   a host and a port   192.0.2.1:80, [::1]:80, localhost:8080
  // A host name is resolved now, through `resolve` (the system's resolver
  // when empty) before `deadline`, and every address it has counts.
  static base::Result<AddressList> Parse(std::string_view text, const base::ResolveFunc& resolve,
                                         base::MonoTime deadline);

  // Loopback, any port: 127.0.0.0/8 and ::1.
  static AddressList Loopback();

  bool Matches(const base::SockAddr& addr) const;
  bool empty() const { return rules_.empty(); }
  // The entries as matched, comma-separated, for the start-up line.
  std::string String() const;

 private:
  std::vector<AddressRule> rules_;
};

}  // namespace speedup_node
