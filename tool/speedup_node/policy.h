// Where the node connects on a client's behalf. A destination or next hop
// is resolved first and checked by address, and the addresses that passed
// are what the node dials, with no second lookup, so no spelling of an
// address (a name, leading zeros, an IPv4-mapped IPv6 form) reaches
// anything the checks would refuse.
//
//   - An unspecified host (empty, 0.0.0.0, ::) is refused: connecting to
//     it reaches this machine, whose services the lists cannot describe.
//   - A destination or next hop is refused when any of its addresses is on
//     the block list (with the blacklist code). A destination is refused
//     too when any of its addresses is the node itself: its listening
//     address, or, for a node listening on a wildcard address, any address
//     of this machine with the node's port. A node is never a destination,
//     so no request can make it dial itself over and over.
//   - A block entry that covers an address of this machine (this_host.h)
//     covers every address of this machine at the entry's port (any port
//     for an entry without one): a service listening on a wildcard address
//     answers on all of them, so 127.0.0.2 or an interface's address must
//     not reach what 127.0.0.1 may not.
//   - A next hop may be the node itself (one node can be entry and exit of
//     a path), allow and block lists or not; a name that has the node among
//     its addresses means the node.
//   - Otherwise the addresses on the allow list are the ones to dial, in
//     the resolver's order, those off the list skipped; with none, the
//     target is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "tool/speedup_node/address_list.h"
#include "tool/speedup_node/this_host.h"

namespace speedup_node {

// The node's own listening address, to recognise it whatever address a
// client reaches it by.
class SelfAddress {
 public:
  SelfAddress() = default;
  explicit SelfAddress(const base::SockAddr& listening);
  bool Matches(const base::SockAddr& addr, ThisHost& machine) const;

 private:
  Ip ip_;
  uint16_t port_ = 0;
};

struct PolicySettings {
  AddressList allow;
  AddressList block;
  base::SockAddr self;  // the listening address
  std::chrono::milliseconds resolve_timeout{3000};
  InterfaceAddressesFunc interfaces;  // empty: this machine's
};

class Policy {
 public:
  explicit Policy(PolicySettings settings);

  enum class Role { kDestination, kNextHop };

  // Not a Result: a refusal carries the answer's error code with its text.
  struct Verdict {
    // When err is empty, the addresses to dial, in order, one at least:
    // to be tried in turn until one takes the connection.
    std::vector<base::SockAddr> addrs;
    // Why not, in words a client with the key may read; code is the
    // answer's error code (TLVReplyErrBlacklist or TLVReplyErrNexthop).
    base::Error err;
    uint32_t code = 0;
  };

  // What a check needs looked up first: a refusal already (err set), or
  // the host to resolve, or nothing to resolve for an IP literal (addrs
  // holds it).
  struct Lookup {
    Verdict refused;
    std::string host;  // empty for a literal
    uint16_t port = 0;
    std::vector<base::SockAddr> addrs;  // the literal, with its port
  };
  // The first half of a check, without any lookup: the form of `hostport`.
  Lookup Prepare(std::string_view hostport, Role role) const;
  // The second half: the verdict on the addresses `found` for what
  // Prepare asked to look up (ports set or not; port 0 takes the
  // target's), or on the lookup's error. The addresses checked are the
  // ones to dial, so whoever resolves them, on whatever thread or loop,
  // keeps the one lookup and the check by address.
  Verdict Judge(std::string_view hostport, Role role, const Lookup& lookup,
                const base::Result<std::vector<base::SockAddr>>& found) const;

  const PolicySettings& settings() const { return settings_; }

 private:
  // True when a block entry for `port` (or for any port) covers an address
  // of this machine.
  bool BlocksThisHostAt(uint16_t port, ThisHost& machine) const;

  PolicySettings settings_;
  SelfAddress self_;
};

}  // namespace speedup_node
