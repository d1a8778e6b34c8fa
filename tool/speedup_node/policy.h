// Where the node connects on a client's behalf. A destination or next hop
// is resolved first and checked by address, and the one address that
// passed is what the node dials, with no second lookup, so no spelling of
// an address (a name, leading zeros, an IPv4-mapped IPv6 form) reaches
// anything the checks would refuse.
//
//   - An unspecified host (empty, 0.0.0.0, ::) is refused: connecting to
//     it reaches this machine, whose services the lists cannot describe.
//   - A destination is refused when any of its addresses is on the block
//     list (with the blacklist code), or is the node itself: its listening
//     address, or, for a node listening on a wildcard address, any address
//     of this machine with the node's port. A node is never a destination,
//     so no request can make it dial itself over and over.
//   - A next hop may be the node itself (one node can be entry and exit of
//     a path), allow list or not; a name that has the node among its
//     addresses means the node.
//   - Otherwise the first of the addresses on the allow list is the one
//     dialed; with none, the target is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/address.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/resolver.h"
#include "tool/speedup_node/address_list.h"

namespace speedup_node {

// The node's own listening address, to recognise it whatever address a
// client reaches it by.
class SelfAddress {
 public:
  SelfAddress() = default;
  explicit SelfAddress(const base::SockAddr& listening);
  bool Matches(const base::SockAddr& addr) const;

 private:
  Ip ip_;
  uint16_t port_ = 0;
};

struct PolicySettings {
  AddressList allow;
  AddressList block;
  base::SockAddr self;        // the listening address
  base::ResolveFunc resolve;  // empty: the system's resolver
  std::chrono::milliseconds resolve_timeout{3000};
};

class Policy {
 public:
  explicit Policy(PolicySettings settings);

  enum class Role { kDestination, kNextHop };

  // Not a Result: a refusal carries the answer's error code with its text.
  struct Verdict {
    base::SockAddr addr;  // the address to dial, when err is empty
    // Why not, in words a client with the key may read; code is the
    // answer's error code (TLVReplyErrBlacklist or TLVReplyErrNexthop).
    base::Error err;
    uint32_t code = 0;
  };

  // Resolves and checks `hostport` (already checked by CheckHostPort).
  Verdict Check(std::string_view hostport, Role role) const;

  const PolicySettings& settings() const { return settings_; }

 private:
  PolicySettings settings_;
  SelfAddress self_;
};

}  // namespace speedup_node
