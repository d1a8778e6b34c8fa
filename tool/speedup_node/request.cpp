/*
 * Turns a request body into a NodeRequest, or into an error naming the first check that failed.
 * ParseRequest decodes the body, then checks session id, hops and destination in that order;
 * CheckHostPort judges each hop and the destination alike. Client text goes into the error
 * messages through LogLabel, which bounds its length.
 */
#include "tool/speedup_node/request.h"

#include "base/address.h"
#include "base/format.h"
#include "tlv/ga_codec.h"

namespace speedup_node {
namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

}  // namespace

bool IsUuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    // The four dash places accept only a dash and the other 32 only a hexadecimal digit, so a dash
    // elsewhere is refused too.
    if (dash_place ? text[i] != '-' : !IsHexDigit(text[i])) return false;
  }
  return true;
}

std::string SessionKey(std::string_view session) {
  std::string key(session);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

base::Error CheckHostPort(std::string_view text) {
  auto [parts, split_err] = base::SplitHostPort(text);
  if (split_err) return split_err;
  if (parts.port.empty()) return base::Errorf("address %q: missing port", LogLabel(text));
  auto [port, port_err] = base::ParsePort(parts.port);
  if (port_err) return port_err;
  if (port == 0) return base::Errorf("address %q: port 0", LogLabel(text));
  const std::string& host = parts.host;
  // An empty host passes without the name checks, but only after its port has been found valid.
  if (host.empty()) return base::Error();
  // Must come before the name check, which would refuse the colons of an IPv6 literal. Digits and
  // dots that form no valid literal go on to be judged as a name.
  if (base::ParseIpLiteral(host, port)) return base::Error();
  if (host.size() > kMaxHostName) {
    return base::Errorf("address %q: host name longer than %d", LogLabel(text), kMaxHostName);
  }
  for (char c : host) {
    if (!IsNameChar(c)) return base::Errorf("address %q: not a host name", LogLabel(text));
  }
  return base::Error();
}

// For "0;a:1;b:2" the loop takes "a:1" up to the semicolon, then "b:2" as the remainder. A bare
// "0;" or a trailing ";" leaves an empty hop and is refused, so success means at least one hop.
base::Result<std::vector<std::string>> ParseNexthops(std::string_view value) {
  std::vector<std::string> hops;
  constexpr std::string_view kPrefix = "0;";
  if (!value.starts_with(kPrefix)) {
    return {{}, base::Errorf("next hops %q do not begin with \"0;\"", LogLabel(value))};
  }
  std::string_view rest = value.substr(kPrefix.size());
  while (true) {
    const size_t end = rest.find(';');
    const std::string_view hop = rest.substr(0, end);
    if (hop.empty()) {
      return {{}, base::Errorf("next hops %q hold an empty hop", LogLabel(value))};
    }
    // Checked before the hop is parsed or stored, so a long list costs no more than kMaxHops
    // address checks.
    if (hops.size() == kMaxHops) {
      return {{}, base::Errorf("next hops %q hold more than %d hops", LogLabel(value), kMaxHops)};
    }
    if (base::Error err = CheckHostPort(hop)) {
      return {{}, base::Errorf("next hop: %v", err)};
    }
    hops.emplace_back(hop);
    // Has to leave before the prefix is removed: npos + 1 wraps to 0, and the last hop would be
    // read again.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {std::move(hops), base::Error()};
}

base::Result<NodeRequest> ParseRequest(std::span<const uint8_t> body) {
  auto [view, decode_err] = tlv::DecodeGARequest(body);
  if (decode_err) return {{}, decode_err};
  if (!IsUuidText(view.Session)) {
    return {{}, base::Errorf("session id %q is no UUID", LogLabel(view.Session))};
  }
  auto [hops, herr] = ParseNexthops(view.NexthopsVal);
  if (herr) return {{}, herr};
  if (base::Error err = CheckHostPort(view.DstAddr)) {
    return {{}, base::Errorf("destination: %v", err)};
  }
  // The result owns copies of the text, so it does not depend on `body` staying alive.
  NodeRequest request;
  request.session = std::string(view.Session);
  request.hops = std::move(hops);
  request.dst = std::string(view.DstAddr);
  return {std::move(request), base::Error()};
}

namespace {
constexpr size_t kMaxLabel = 96;
}  // namespace

// A text of 200 bytes becomes its first 96 followed by "...(200 bytes)". The cut counts bytes, so
// it may split a multibyte character.
std::string LogLabel(std::string_view text) {
  if (text.size() <= kMaxLabel) return std::string(text);
  return base::Sprintf("%s...(%d bytes)", text.substr(0, kMaxLabel), text.size());
}

void AppendValue(std::string& out, const Label& label, const base::FormatSpec& style) {
  if (label.text.size() <= kMaxLabel) {
    base::AppendValue(out, label.text, style);
  } else {
    base::AppendValue(out, LogLabel(label.text), style);
  }
}

}  // namespace speedup_node
