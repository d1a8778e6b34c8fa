#include "tool/speedup_node/limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/error_text.h"
#include "base/format.h"
#include "base/rlimit.h"
#include "tlv/tlv.h"
#include "tool/speedup_node/relays.h"

namespace speedup_node {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// The address space the process maps now, from /proc; 0 when unknown.
uint64_t MappedNow() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  }
  return 0;
}

std::string Bytes(uint64_t n) {
  return base::Sprintf("%d MiB", (n + kMiB - 1) / kMiB);
}

}  // namespace

ConnectionNeeds NodeConnectionNeeds() {
  ConnectionNeeds needs;
  // Two relay buffers of one copy each at worst (bytes held back while a
  // relay copies); records, the answer on its way and the pooled packet
  // buffers of an onward handshake.
  needs.address_space = 2 * RelayLoopOptions{}.copy_bytes + 64 * 1024;
  return needs;
}

StrangerNeeds NodeStrangerNeeds() {
  StrangerNeeds needs;
  // The connection and its record, the keystreams, and the body of a
  // request on its way (tlv::TlvMaxPktLen at most).
  needs.address_space = 1024 + 2 * 260 + tlv::TlvMaxPktLen;
  return needs;
}

NodeNeeds NodeFixedNeeds(int loops, uint64_t pipes) {
  NodeNeeds needs;
  // A pipe is two descriptors, and it is not tied to a connection: a relay
  // holds one only while its bytes flow. A loop's poller and its wake-up
  // are two more, and its resolver asks its name servers over a socket or
  // two.
  needs.descriptors += 2 * pipes + 4 * static_cast<uint64_t>(loops);
  needs.threads = static_cast<uint64_t>(loops) + 8;
  // The long-lived threads' stacks, and two allocator arenas of 64 MiB
  // (main calls mallopt(M_ARENA_MAX, 2)).
  needs.address_space = needs.threads * kThreadStackBytes + 2 * 64 * kMiB;
  return needs;
}

base::Error FitConnections(int64_t max_connections, int64_t strangers,
                           const ConnectionNeeds& per_connection, const StrangerNeeds& per_stranger,
                           const NodeNeeds& fixed) {
  const auto max = static_cast<uint64_t>(max_connections);
  const auto waiting = static_cast<uint64_t>(strangers);

  const rlim_t files = base::RaiseSoftLimit(RLIMIT_NOFILE);
  const uint64_t files_served =
      max * per_connection.descriptors + waiting * per_stranger.descriptors;
  if (files != RLIM_INFINITY && files < fixed.descriptors + files_served) {
    // Name every setting that counts: with many loops the pipes alone can
    // be most of it, and lowering -max would not help.
    return base::Errorf(
        "-max %d and -strangers %d need %d open descriptors, and the node itself with its loops "
        "and their pipes (-loops, -pipes) %d more, but the process may open %d (RLIMIT_NOFILE); "
        "lower -max, -strangers, -loops or -pipes, or raise the limit (ulimit -n)",
        max_connections, strangers, files_served, fixed.descriptors, static_cast<uint64_t>(files));
  }

  // RLIMIT_NPROC counts every process and thread of the user, and does not
  // hold back root.
  const rlim_t tasks = base::RaiseSoftLimit(RLIMIT_NPROC);
  const uint64_t tasks_needed = fixed.threads + max * per_connection.threads;
  if (getuid() != 0 && tasks != RLIM_INFINITY && tasks < tasks_needed) {
    return base::Errorf(
        "-max %d needs %d threads, but the user may run %d processes and threads "
        "(RLIMIT_NPROC); lower -max or raise the limit (ulimit -u)",
        max_connections, tasks_needed, static_cast<uint64_t>(tasks));
  }

  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    const uint64_t needed = MappedNow() + fixed.address_space + max * per_connection.address_space +
                            waiting * per_stranger.address_space;
    if (as.rlim_cur < needed) {
      return base::Errorf(
          "-max %d and -strangers %d need about %s of address space, but the process may map %s "
          "(RLIMIT_AS); lower -max or -strangers or raise the limit (ulimit -v)",
          max_connections, strangers, Bytes(needed), Bytes(as.rlim_cur));
    }
  }
  return base::Error();
}

}  // namespace speedup_node
