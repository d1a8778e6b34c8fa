/*
 * Converts between textual endpoints and socket addresses. On the way in, SplitHostPort cuts the
 * text, ParsePort reads the digits and ParseIpLiteral fills a socket address without any name
 * lookup. On the way out, ToNetAddr turns the socket address into text and AppendHostPort puts
 * host and port together for both String and the formatter. Ports are in host order at these
 * interfaces and in network order inside the socket structures.
 */
#include "base/address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace base {
namespace {

// Dotted decimal without going through the C library's printf machinery,
// which costs more than a whole dial's worth of our own work.
std::string Ipv4Text(const uint8_t* b) {
  std::string out;
  out.reserve(15);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    const unsigned v = b[i];
    if (v >= 100) out += static_cast<char>('0' + v / 100);
    // The test is on the whole value, not on the digit, so an inner zero survives: 105 gives '1',
    // '0', '5', while 7 gives only '7'.
    if (v >= 10) out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
  }
  return out;
}

}  // namespace

namespace {

void AppendHostPort(std::string& out, const NetAddr& addr) {
  // A colon in the host marks it as IPv6; without brackets the port could not be told from the
  // last group.
  const bool v6 = addr.ip.find(':') != std::string::npos;
  if (v6) out += '[';
  out += addr.ip;
  if (v6) out += ']';
  out += ':';
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, addr.port).ptr;
  out.append(digits, end);
}

}  // namespace

std::string NetAddr::String() const {
  std::string out;
  // Room for two brackets, the colon and a port of up to five digits.
  out.reserve(ip.size() + 8);
  AppendHostPort(out, *this);
  return out;
}

void AppendValue(std::string& out, const NetAddr& addr, const FormatSpec& style) {
  // Log lines name addresses all the time: the plain form goes straight in.
  if (style.width < 0 && style.precision < 0 && (style.verb == 'v' || style.verb == 's')) {
    AppendHostPort(out, addr);
    return;
  }
  // Any width, precision or other verb applies to the finished text as a whole, not to the host or
  // the port alone.
  AppendValue(out, addr.String(), style);
}

uint16_t SockAddr::Port() const {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return 0;
}

void SockAddr::SetPort(uint16_t port) {
  if (ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(port);
  } else if (ss.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(port);
  }
}

NetAddr SockAddr::ToNetAddr() const {
  NetAddr addr;
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    addr.ip = Ipv4Text(reinterpret_cast<const uint8_t*>(&sin.sin_addr));
  } else if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    // A mapped address keeps its IPv4 part in the last four of its sixteen bytes, hence the offset
    // 12.
    if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
      addr.ip = Ipv4Text(&sin6.sin6_addr.s6_addr[12]);
    } else {
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf);
      addr.ip = buf;
      if (sin6.sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        addr.ip += '%';
        // An interface may have no name to give for this index, for example after its removal; the
        // number then stands in as the zone.
        addr.ip += if_indextoname(sin6.sin6_scope_id, name) != nullptr
                       ? std::string(name)
                       : std::to_string(sin6.sin6_scope_id);
      }
    }
  }
  addr.port = Port();
  return addr;
}

Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Result<HostPort>{
        {}, Error::New("address " + std::string(address) + ": " + std::string(why))};
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The last colon is the one that can precede the port; the checks below decide whether the
  // earlier ones are allowed.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(kMissingPort);
  size_t no_open_before = 0, no_close_before = 0;
  std::string_view h;
  // A colon was found, so the text has at least one character to index.
  if (address[0] == '[') {
    const size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail(kMissingPort);
    // The closing bracket must touch the last colon. In "[::1]:80:1" the bracket is at 4 and the
    // last colon at 8; the character at 5 is a colon, so there are too many. In "[::1]x:80" it is
    // 'x', so the port counts as missing.
    if (end + 1 != colon) return fail(address[end + 1] == ':' ? kTooManyColons : kMissingPort);
    h = address.substr(1, end - 1);
    no_open_before = 1;
    no_close_before = end + 1;
  } else {
    h = address.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  // The searches start past the brackets already accepted: for "[::1]:80" from 1 for '[' and from
  // 5 for ']'. Without brackets both start at 0, and they also cover the port part.
  if (address.find('[', no_open_before) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (address.find(']', no_close_before) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return {{std::string(h), std::string(address.substr(colon + 1))}, Error()};
}

Result<uint16_t> ParsePort(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return {0, Error::New("lookup tcp/" + std::string(text) + ": unknown port")};
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so the value is at most 65535 before the next step and 655359 after
    // it, which 32 bits hold however long the text is. Leading zeros are accepted, and empty text
    // gives port 0.
    if (value > 65535) return {0, Error::New("address " + std::string(text) + ": invalid port")};
  }
  return {static_cast<uint16_t>(value), Error()};
}

std::optional<SockAddr> ParseIpLiteral(const std::string& host, uint16_t port) {
  // The C parsers stop at a NUL: "127.0.0.1\0x" must not pass as 127.0.0.1.
  if (host.find('\0') != std::string::npos) return std::nullopt;
  SockAddr out;
  auto& sin = reinterpret_cast<sockaddr_in&>(out.ss);
  if (inet_pton(AF_INET, host.c_str(), &sin.sin_addr) == 1) {
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  const size_t pct = host.find('%');
  const std::string ip = host.substr(0, pct);
  // Starts again from zeroes, so nothing of the IPv4 attempt stays in the IPv6 structure.
  out = SockAddr{};
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(out.ss);
  if (inet_pton(AF_INET6, ip.c_str(), &sin6.sin6_addr) != 1) return std::nullopt;
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  if (pct != std::string::npos) {
    const std::string zone = host.substr(pct + 1);
    // A zone is an interface's name or number; anything else ("%lo;x") is
    // no literal at all, so that a check made on it cannot be got around.
    const auto is_zone_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '.' || c == '-' || c == '_';
    };
    if (zone.empty() || !std::all_of(zone.begin(), zone.end(), is_zone_char)) return std::nullopt;
    // The name is tried first: an interface actually called "2" wins over the interface with index
    // 2.
    unsigned index = if_nametoindex(zone.c_str());
    if (index == 0) index = static_cast<unsigned>(std::strtoul(zone.c_str(), nullptr, 10));
    sin6.sin6_scope_id = index;
  }
  out.len = sizeof(sockaddr_in6);
  return out;
}

}  // namespace base
