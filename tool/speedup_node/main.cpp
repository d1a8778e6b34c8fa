// speedup_node: a GA relay node for local runs, demos and tests.
//
//   SPEEDUP_HANDSHAKE_KEY=... speedup_node [-listen host:port] [-allow list]
//       [-block list] [-idle seconds] [-half-close-idle seconds]
//       [-max connections] [-per-source n] [-pipes n] [-addr-file path]
//
// Runs until SIGINT or SIGTERM, then stops serving and exits 0. Exits 2 on
// bad options, leftover arguments or a missing or unusable key, 1 when it
// cannot listen.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "L1_proxy/pkg/proxy/proxy_path.h"
#include "base/atomic_file.h"
#include "base/fd_output.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "base/log_queue.h"
#include "base/std_fds.h"
#include "base/stop.h"
#include "speedup_version.h"
#include "tool/speedup_node/limits.h"
#include "tool/speedup_node/node.h"

namespace {

constexpr const char* kKeyVariable = "SPEEDUP_HANDSHAKE_KEY";

// After the usage listing of -h and of option errors.
constexpr std::string_view kHelpTail = R"(
Environment:
  SPEEDUP_HANDSHAKE_KEY
    	the handshake key shared with the probes and the other nodes (1 to 256
    	bytes; deployed keys have 22 characters); required, never printed

Exit status:
  0  stopped by SIGINT or SIGTERM, or after -h or -version
  1  cannot listen on the address
  2  bad options, arguments left over after the options, or a handshake key
     that is missing or unusable

Security: the handshake obfuscates, it does not authenticate. Anyone who has
seen one handshake made with the key can forge requests, so run a node on a
trusted network only, with -allow as narrow as its use. A node listening
beyond loopback does not start without -allow.
)";

// The stop waits this long at most for queued log lines to be written, so a
// stalled reader of standard error cannot hold the exit.
constexpr std::chrono::milliseconds kLogFlushAtStop{300};

[[noreturn]] void Refuse(const std::string& message) {
  base::WriteAll(2, "speedup_node: " + message + "\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  base::EnsureStandardDescriptors();
  // A reader of standard error that went away must cost log lines only.
  signal(SIGPIPE, SIG_IGN);
  // Every thread would otherwise get an allocator arena of its own, each
  // reserving 64 MiB of address space, which a limit on it (ulimit -v)
  // turns into failures; the node's threads allocate little.
  mallopt(M_ARENA_MAX, 2);

  base::FlagSet flags(argv[0]);
  std::string* listen = flags.String("listen", "127.0.0.1:10300", "address to listen on");
  std::string* allow = flags.String(
      "allow", "",
      "where the node may relay, comma-separated CIDR ranges, IPs or host:port (default: "
      "loopback, for a node on a loopback address)");
  std::string* block =
      flags.String("block", "", "destinations to refuse, comma-separated host:port or CIDR list");
  int64_t* idle = flags.Int64("idle", 60, "seconds a relayed connection may stay idle (1..86400)");
  int64_t* half_close_idle = flags.Int64(
      "half-close-idle", 2,
      "seconds a relayed connection may stay idle once its client has ended its side (1..86400)");
  int64_t* max = flags.Int64("max", 256, "connections served at once");
  int64_t* per_source =
      flags.Int64("per-source", 32, "connections served at once per client address");
  int64_t* pipes = flags.Int64(
      "pipes", 16, "pipes per relay loop to move bytes through without copying (0..64)");
  std::string* addr_file =
      flags.String("addr-file", "", "file to write the listening address to, once listening");
  bool* version = flags.Bool("version", false, "print the version and exit");

  std::vector<std::string> args(argv + 1, argv + argc);
  const base::FlagSet::Result parsed = flags.Parse(args);
  if (parsed.outcome == base::FlagSet::Outcome::kHelp) {
    base::WriteAll(2, parsed.diagnostics + std::string(kHelpTail));
    return 0;
  }
  if (parsed.outcome == base::FlagSet::Outcome::kError) {
    base::WriteAll(2, parsed.diagnostics);
    return 2;
  }
  if (!flags.Args().empty()) {
    base::WriteAll(2, base::Sprintf("speedup_node: unexpected argument %q: every setting is an "
                                    "option, such as -listen host:port\n",
                                    flags.Args().front()) +
                          flags.Usage());
    return 2;
  }
  if (*version) {
    base::WriteAll(1, base::Sprintf("speedup_node %s\n", speedup::kSpeedupVersion));
    return 0;
  }

  if (*idle < 1 || *idle > 86400)
    Refuse(base::Sprintf("-idle must lie in 1..86400, not %d", *idle));
  if (*half_close_idle < 1 || *half_close_idle > 86400) {
    Refuse(base::Sprintf("-half-close-idle must lie in 1..86400, not %d", *half_close_idle));
  }
  if (*max < 1 || *max > 65536) Refuse(base::Sprintf("-max must lie in 1..65536, not %d", *max));
  if (*pipes < 0 || *pipes > 64) Refuse(base::Sprintf("-pipes must lie in 0..64, not %d", *pipes));
  if (*per_source < 1 || *per_source > 65536) {
    Refuse(base::Sprintf("-per-source must lie in 1..65536, not %d", *per_source));
  }

  // Only the key's length is ever printed.
  const char* key = std::getenv(kKeyVariable);
  if (key == nullptr) {
    Refuse(base::Sprintf("%s is not set; the node needs the handshake key its clients use",
                         kKeyVariable));
  }
  const std::string_view key_text(key);
  if (key_text.empty() || key_text.size() > 256) {
    Refuse(base::Sprintf("%s holds %d bytes; a handshake key has 1 to 256", kKeyVariable,
                         key_text.size()));
  }

  speedup_node::Options options;
  const base::MonoTime lookup_deadline = base::MonoNow() + std::chrono::seconds(5);
  if (!allow->empty()) {
    auto [list, err] = speedup_node::AddressList::Parse(*allow, nullptr, lookup_deadline);
    if (err) Refuse(base::Sprintf("-allow: %v", err));
    if (list.empty()) Refuse("-allow names no address");
    options.allow = std::move(list);
  }
  if (auto [list, err] = speedup_node::AddressList::Parse(*block, nullptr, lookup_deadline); err) {
    Refuse(base::Sprintf("-block: %v", err));
  } else {
    options.block = std::move(list);
  }
  if (base::Error err = speedup_node::FitConnections(
          *max, speedup_node::NodeConnectionNeeds(options.handshake_stack),
          speedup_node::NodeFixedNeeds(options.relay_loops,
                                       static_cast<uint64_t>(options.relay_loops * *pipes)))) {
    Refuse(err.Message());
  }

  // The signals are taken by sigwait below; blocked before any thread starts
  // so that no other thread is picked to handle them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // From here on no thread waits for the reader of standard error.
  base::log::Queue& log_queue = base::log::InstallQueue();

  proxy::SetHandshakeKey(std::string(key_text));
  options.listen = *listen;
  options.key = std::string(key_text);
  options.idle_timeout = std::chrono::seconds(*idle);
  options.half_close_timeout = std::chrono::seconds(*half_close_idle);
  options.relay_pipes = static_cast<int>(*pipes);
  options.max_connections = static_cast<int>(*max);
  options.max_per_source = static_cast<int>(*per_source);
  auto [node, err] = speedup_node::Node::Start(std::move(options));
  if (err) {
    const bool option_error = err.Is(speedup_node::ErrAllowListNeeded);
    base::log::Errorf("speedup_node cannot start on %v: %v", *listen, err);
    (void)log_queue.Flush(base::MonoNow() + kLogFlushAtStop);  // best effort before the exit
    return option_error ? 2 : 1;
  }
  base::log::Infof(
      "speedup_node listening on %v, allow:%v, blocked:%v, idle:%vs, half-close-idle:%vs, "
      "max:%v, per-source:%v, pipes:%v",
      node->Addr(), node->Allow().String(), node->Block().String(), *idle, *half_close_idle, *max,
      *per_source, *pipes);
  if (!addr_file->empty()) {
    if (base::Error werr = base::WriteFileAtomically(*addr_file, node->Addr().String() + "\n")) {
      base::log::Errorf("speedup_node cannot write its address: %v", werr);
      node->Stop();
      (void)log_queue.Flush(base::MonoNow() + kLogFlushAtStop);
      return 1;
    }
  }

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  // Every wait of the platform layer ends now: handshakes and dials in
  // progress give up at once, and so do the relay loops.
  base::RequestStop();
  base::log::Infof("speedup_node stopping on signal %v", signal_number);
  node->Stop();
  base::log::Infof("speedup_node stopped");
  (void)log_queue.Flush(base::MonoNow() + kLogFlushAtStop);
  return 0;
}
