// Network addresses: parsing "host:port" texts, IP literals and socket
// addresses, and rendering them back as text.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"

namespace base {

// A network endpoint as text. Prints as host:port, an IPv6 host in brackets.
struct NetAddr {
  std::string ip;
  uint16_t port = 0;
  std::string String() const;
};
void AppendValue(std::string& out, const NetAddr& addr, const FormatSpec& style);

// An IPv4 or IPv6 socket address with its length, as the socket calls want
// it.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  int Family() const { return ss.ss_family; }
  uint16_t Port() const;
  void SetPort(uint16_t port);
  // IPv4 as dotted decimal (also for an IPv4-mapped IPv6 address), IPv6 in
  // its short form with any %zone.
  NetAddr ToNetAddr() const;
  const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

// The two parts of a "host:port" text, as written (no lookup, no check of
// the port's digits).
struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" ("[v6]:port") into its parts; an error for a missing
// port or a stray bracket, worded like "address 1.2.3.4: missing port in
// address".
Result<HostPort> SplitHostPort(std::string_view address);

// A port given as decimal digits only (service names would need another
// lookup, and nothing here uses them).
Result<uint16_t> ParsePort(std::string_view text);

// Parses an IPv4 or IPv6 literal (an IPv6 one may carry a %zone: an
// interface's name or number) with the given port; nothing when `host` is
// no literal, also when it holds a NUL or a zone of other characters. Not
// being a literal is an answer, not an error: the caller then looks the
// name up.
std::optional<SockAddr> ParseIpLiteral(const std::string& host, uint16_t port);

}  // namespace base
