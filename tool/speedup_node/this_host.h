// The addresses by which a connection reaches this machine: loopback
// (127.0.0.0/8, ::1), the unspecified addresses (0.0.0.0, ::, which connect
// to this machine) and the addresses of its interfaces. An IPv4-mapped
// address counts as the IPv4 address it carries (Ip does so).
//
// A service listening on a wildcard address answers on every one of them,
// so what holds for one address of this machine at a port holds for all:
// the node's own address, and a blocked one.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "tool/speedup_node/address_list.h"

namespace speedup_node {

// The addresses of this machine's interfaces, as the kernel lists them now.
using InterfaceAddressesFunc = std::function<std::vector<Ip>()>;
std::vector<Ip> SystemInterfaceAddresses();

// One look at this machine, for one decision: the interfaces are listed at
// most once, and only when loopback and the unspecified addresses do not
// settle the question. Not kept longer: interfaces come and go while the
// node runs.
class ThisHost {
 public:
  // `interfaces` empty: SystemInterfaceAddresses.
  explicit ThisHost(InterfaceAddressesFunc interfaces = {});

  // True when connecting to `ip` reaches this machine.
  bool Has(const Ip& ip);
  // True when some address of this machine lies in the range of `rule`
  // (whatever its port).
  bool Overlaps(const AddressRule& rule);

 private:
  const std::vector<Ip>& Interfaces();

  InterfaceAddressesFunc source_;
  std::optional<std::vector<Ip>> interfaces_;
};

}  // namespace speedup_node
