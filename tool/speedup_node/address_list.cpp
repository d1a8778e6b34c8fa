/*
 * Turns a comma-separated list into address rules and tests socket addresses against them. Parse
 * trims each entry and passes it to ParseEntry, which appends one rule, or one per address for a
 * resolved name. Rule addresses and tested addresses both go through IpOf, so an IPv4-mapped
 * address compares as IPv4 on either side. Matching masks only the tested address, so a rule's net
 * must be stored with the bits beyond its prefix already zero.
 */
#include "tool/speedup_node/address_list.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/format.h"

namespace speedup_node {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A prefix length from 0 to `max`, in decimal.
std::optional<int> ParseBits(std::string_view text, int max) {
  // Three digits are enough for 128 and keep the value at 999 or less, so the sum cannot overflow.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// Keeps the first `bits` bits of `ip`.
Ip Masked(Ip ip, int bits) {
  for (size_t i = 0; i < ip.bytes.size(); ++i) {
    // How many leading bits of this byte survive. For 12 bits, byte 0 keeps 8, byte 1 keeps 4 and
    // the rest keep 0. The shift then gives a low byte of 0xff, 0xf0 and 0x00.
    const int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    ip.bytes[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return ip;
}

// A rule for every address of one entry, appended to `out`.
base::Error ParseEntry(std::string_view entry, const base::ResolveFunc& resolve,
                       base::MonoTime deadline, std::vector<AddressRule>& out) {
  auto fail = [&](std::string_view why) { return base::Errorf("entry %q: %s", entry, why); };
  if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
    const std::optional<base::SockAddr> addr =
        base::ParseIpLiteral(std::string(entry.substr(0, slash)), 0);
    if (!addr) return fail("not an IP address before the /");
    AddressRule rule;
    // IpOf turns a mapped address into IPv4, so how the entry was written can be told only from
    // addr.
    rule.net = IpOf(*addr);
    // A mapped IPv6 range below ::ffff:0:0/96 covers IPv4 addresses only.
    const bool mapped = addr->Family() == AF_INET6 && rule.net.family == AF_INET;
    std::optional<int> bits =
        ParseBits(entry.substr(slash + 1), mapped ? 128 : static_cast<int>(rule.net.size()) * 8);
    if (!bits) return fail("prefix length out of range");
    if (mapped) {
      if (*bits < 96) return fail("an IPv4-mapped range needs a prefix of at least 96");
      *bits -= 96;
    }
    rule.prefix_bits = *bits;
    rule.net = Masked(rule.net, *bits);
    out.push_back(rule);
    return base::Error();
  }
  // Tried before host:port, because the colons of a bare IPv6 address do not introduce a port.
  if (const std::optional<base::SockAddr> addr = base::ParseIpLiteral(std::string(entry), 0)) {
    AddressRule rule;
    rule.net = IpOf(*addr);
    rule.prefix_bits = static_cast<int>(rule.net.size()) * 8;
    out.push_back(rule);
    return base::Error();
  }
  auto [parts, split_err] = base::SplitHostPort(entry);
  if (split_err) return fail("neither a range, an IP address nor host:port");
  auto [port, port_err] = base::ParsePort(parts.port);
  // Port 0 in a rule means any port, so accepting it here would widen the entry to every port.
  if (port_err || port == 0) return fail("port must be a number from 1 to 65535");
  const std::string& host = parts.host;
  if (host.empty()) return fail("names no host");
  std::vector<base::SockAddr> addrs;
  if (const std::optional<base::SockAddr> literal = base::ParseIpLiteral(host, port)) {
    addrs.push_back(*literal);
  } else {
    // The name is looked up once; the rules keep the addresses found, so a later change of the
    // name has no effect on them.
    auto [found, err] = resolve ? resolve(host, deadline) : base::Resolve(host, deadline);
    if (err) return fail(err.Message());
    addrs = std::move(found);
  }
  for (const base::SockAddr& a : addrs) {
    AddressRule rule;
    rule.net = IpOf(a);
    rule.prefix_bits = static_cast<int>(rule.net.size()) * 8;
    rule.port = port;
    out.push_back(rule);
  }
  return base::Error();
}

}  // namespace

size_t Ip::size() const {
  return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
}

bool Ip::IsUnspecified() const {
  // The family test is needed because size() is 0 without a family, and all_of is true for an
  // empty range.
  return family != 0 && std::all_of(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(size()),
                                    [](uint8_t b) { return b == 0; });
}

bool Ip::IsLoopback() const {
  if (family == AF_INET) return bytes[0] == 127;
  if (family != AF_INET6) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

// Rebuilds a socket address so that base does the formatting; the port is not used.
std::string Ip::String() const {
  base::SockAddr addr;
  if (family == AF_INET) {
    auto& sin = reinterpret_cast<sockaddr_in&>(addr.ss);
    sin.sin_family = AF_INET;
    std::memcpy(&sin.sin_addr, bytes.data(), 4);
    addr.len = sizeof sin;
  } else if (family == AF_INET6) {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(addr.ss);
    sin6.sin6_family = AF_INET6;
    std::memcpy(&sin6.sin6_addr, bytes.data(), 16);
    addr.len = sizeof sin6;
  }
  return addr.ToNetAddr().ip;
}

bool Ip::operator==(const Ip& other) const {
  // Comparing all 16 bytes works for IPv4 too, as long as the 12 unused bytes stay zero, which
  // IpOf ensures.
  return family == other.family && bytes == other.bytes;
}

// An address of any other family gives an Ip with family 0. For a mapped address, the IPv4 part is
// the last 4 of the 16 bytes.
Ip IpOf(const base::SockAddr& addr) {
  Ip ip;
  if (addr.Family() == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(addr.ss);
    ip.family = AF_INET;
    std::memcpy(ip.bytes.data(), &sin.sin_addr, 4);
  } else if (addr.Family() == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(addr.ss);
    if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
      ip.family = AF_INET;
      std::memcpy(ip.bytes.data(), &sin6.sin6_addr.s6_addr[12], 4);
    } else {
      ip.family = AF_INET6;
      std::memcpy(ip.bytes.data(), &sin6.sin6_addr, 16);
    }
  }
  return ip;
}

bool AddressRule::Matches(const Ip& ip, uint16_t p) const {
  if (ip.family != net.family) return false;
  if (port != 0 && port != p) return false;
  return Masked(ip, prefix_bits) == net;
}

std::string AddressRule::String() const {
  const std::string ip = net.String();
  // ParseEntry sets a port only on single-address rules, so no prefix length is lost here.
  if (port != 0) return base::NetAddr{ip, port}.String();
  if (prefix_bits == static_cast<int>(net.size()) * 8) return ip;
  return base::Sprintf("%s/%d", ip, prefix_bits);
}

base::Result<AddressList> AddressList::Parse(std::string_view text,
                                             const base::ResolveFunc& resolve,
                                             base::MonoTime deadline) {
  AddressList list;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view entry = Trim(text.substr(0, comma));
    if (!entry.empty()) {
      if (base::Error err = ParseEntry(entry, resolve, deadline, list.rules_)) {
        // One bad entry fails the whole list: the rules collected so far are dropped, not returned
        // beside the error.
        return {AddressList(), err};
      }
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, so the last entry would be parsed again
    // forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return {std::move(list), base::Error()};
}

// Builds the rules directly, without parsing; the bytes left at zero keep both nets in masked
// form.
AddressList AddressList::Loopback() {
  AddressList list;
  AddressRule v4;
  v4.net.family = AF_INET;
  v4.net.bytes[0] = 127;
  v4.prefix_bits = 8;
  AddressRule v6;
  v6.net.family = AF_INET6;
  v6.net.bytes[15] = 1;
  v6.prefix_bits = 128;
  list.rules_ = {v4, v6};
  return list;
}

// An empty list matches nothing. Otherwise one matching rule is enough, whatever the order of the
// rules.
bool AddressList::Matches(const base::SockAddr& addr) const {
  const Ip ip = IpOf(addr);
  const uint16_t port = addr.Port();
  return std::any_of(rules_.begin(), rules_.end(),
                     [&](const AddressRule& rule) { return rule.Matches(ip, port); });
}

std::string AddressList::String() const {
  std::string out;
  for (const AddressRule& rule : rules_) {
    if (!out.empty()) out += ',';
    out += rule.String();
  }
  return out;
}

}  // namespace speedup_node
