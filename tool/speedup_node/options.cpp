/*
 * Turns the program's arguments into a Command: a help text, a version text, or the checked
 * settings to run a node with. Control runs straight down ParseCommandLine, which returns at the
 * first problem, so a later check can rely on the earlier ones having passed. Cheap checks of form
 * and range come first, then the handshake key, then the address lists, whose host names may need
 * lookups, and last the fit within process limits. Problems come back as a base::Error with the
 * complete text to show, while warnings that don't stop the start travel inside the Command.
 */
#include "tool/speedup_node/options.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "L1_proxy/pkg/proxy/handshake_key.h"
#include "base/address.h"
#include "base/clock.h"
#include "base/flags.h"
#include "base/format.h"
#include "speedup_version.h"
#include "tool/speedup_node/address_list.h"
#include "tool/speedup_node/limits.h"

namespace speedup_node {
namespace {

// After the usage listing of -h.
constexpr std::string_view kHelpTail = R"(
Environment:
  SPEEDUP_HANDSHAKE_KEY
    	the handshake key shared with the probes and the other nodes (1 to 256
    	bytes; deployed keys have 22 characters), unless -key-file gives it;
    	never printed
  NO_COLOR
    	when set and not empty, the log on a terminal is not coloured

Exit status:
  0  stopped by SIGINT, SIGTERM or SIGHUP, or after -h or -version
  1  cannot listen on the address, cannot write -addr-file, or cannot start
     its threads
  2  bad options, arguments left over after the options, a listening
     address beyond loopback without -allow, a handshake key that is
     missing, given both ways or unusable, or process limits (-max, the
     stack) that it cannot serve under

Security: the handshake obfuscates, it does not authenticate. Anyone who has
seen one handshake made with the key can forge requests, so run a node on a
trusted network only, with -allow as narrow as its use. A node listening
beyond loopback does not start without -allow. A request seen in the last
10 minutes is refused as a replay; that stops verbatim replay only.
)";

// The permission bits of a file as chmod takes them.
std::string OctalMode(unsigned mode) {
  // Shifts of 9, 6, 3 and 0 give exactly four digits, the first for the setuid, setgid and sticky
  // bits. Mode bits 110 100 100 come out as "0644"; higher bits, such as the file type, are
  // dropped.
  std::string digits;
  for (int shift = 9; shift >= 0; shift -= 3) {
    digits += static_cast<char>('0' + ((mode >> shift) & 7));
  }
  return digits;
}

// The key from -key-file, or else from the environment; never both, so
// that a key left in the environment cannot quietly stand in for the file
// or be shadowed by it.
base::Error LoadKey(const std::string& key_file, std::vector<std::string>& warnings) {
  // An empty -key-file counts as not given. Only the "unset" error is extended with a hint about
  // the option; other results, success included, pass through as they are.
  if (key_file.empty()) {
    base::Error err = proxy::LoadHandshakeKey();
    if (err.Is(proxy::ErrHandshakeKeyUnset)) {
      return base::Error::New(err.Message() +
                              " and -key-file is not given; the node needs the handshake key "
                              "its clients use");
    }
    return err;
  }
  // getenv returns non-null for a variable that is set but empty, so that also conflicts with
  // -key-file.
  if (std::getenv(proxy::kHandshakeKeyVariable) != nullptr) {
    return base::Errorf("%s is set and -key-file is given: give the handshake key one way only",
                        proxy::kHandshakeKeyVariable);
  }
  auto [file, err] = proxy::LoadHandshakeKeyFile(key_file);
  if (err) return err;
  // Loose permissions don't stop the start: the key is already loaded, and the caller gets a
  // warning to report.
  if (file.readable_beyond_owner) {
    warnings.push_back(base::Sprintf(
        "handshake key file %q can be read by its group or others (mode %s): make it readable by "
        "its owner only (chmod 600)",
        key_file, OctalMode(file.mode)));
  }
  return base::Error();
}

// Host names in -allow and -block are resolved within this limit.
constexpr std::chrono::seconds kListLookupLimit{5};

// The node's own refusals: one line, named after the program.
base::Result<Command> Refuse(const std::string& message) {
  // Callers pass the bare message; the program name and the newline are added here, and the
  // Command that goes with it is an empty one.
  return {{}, base::Error::New("speedup_node: " + message + "\n")};
}

// Both bounds are inclusive, and min is 1 unless given, so a plain call refuses zero. With -idle 0
// the message reads "-idle must lie in 1..86400, not 0".
base::Error CheckRange(std::string_view name, int64_t value, int64_t max, int64_t min = 1) {
  if (value >= min && value <= max) return base::Error();
  return base::Errorf("-%s must lie in %d..%d, not %d", name, min, max, value);
}

// Pipes per serving loop: at 512 KiB each, two loops' most take the
// kernel's default share of pipe memory for a user other than root (beyond
// it new pipes are small, not refused).
constexpr int64_t kMaxPipes = 64;
// With kMaxPipes in each, this many loops come to 256 * 64 = 16384 pipes.
constexpr int64_t kMaxLoops = 256;

}  // namespace

// On success the error is empty and the action tells the caller what to do. Help and version
// return before the range, key and limit checks, so they work without a handshake key.
base::Result<Command> ParseCommandLine(const std::string& program,
                                       std::span<const std::string> args) {
  base::FlagSet flags(program);
  std::string* listen = flags.String("listen", "127.0.0.1:10300", "address to listen on");
  std::string* allow = flags.String(
      "allow", "",
      "where the node may relay, comma-separated CIDR ranges, IPs or host:port (default: "
      "loopback, for a node on a loopback address)");
  std::string* block = flags.String(
      "block", "",
      "destinations and next hops to refuse, comma-separated host:port or CIDR list; an address of "
      "this machine stands for all of them at its port");
  int64_t* idle = flags.Int64("idle", 60, "seconds a relayed connection may stay idle (1..86400)");
  int64_t* half_close_idle = flags.Int64(
      "half-close-idle", 2,
      "seconds a relayed connection may stay idle once its client has ended its side (1..86400)");
  int64_t* max = flags.Int64("max", 256, "connections served at once");
  int64_t* per_source = flags.Int64(
      "per-source", 32,
      "connections served at once per client address, and 4 times as many per client network "
      "(an IPv4 /24, an IPv6 /64)");
  int64_t* strangers = flags.Int64(
      "strangers", 1024,
      "connections waiting for their request at once, a quarter of them per client network; "
      "beyond that a random one of them is dropped for a new one");
  int64_t* pipes =
      flags.Int64("pipes", 16, "pipes per serving loop for moving bulk without copying it (0..64)");
  int64_t* loops = flags.Int64(
      "loops", 0, "event-loop threads that serve connections; 0: one per core (0..256)");
  std::string* addr_file = flags.String(
      "addr-file", "",
      "file to write the listening address to, once listening, in a directory that only trusted "
      "users can write");
  std::string* key_file =
      flags.String("key-file", "",
                   "file holding the handshake key, less one trailing newline, instead of "
                   "SPEEDUP_HANDSHAKE_KEY");
  bool* version = flags.Bool("version", false, "print the version and exit");

  Command command;
  base::FlagSet::ParseResult parsed = flags.Parse(args);
  if (parsed.outcome == base::FlagSet::Outcome::kHelp) {
    command.action = Command::Action::kHelp;
    command.text = std::move(parsed.diagnostics) + std::string(kHelpTail);
    return {std::move(command), base::Error()};
  }
  if (parsed.outcome == base::FlagSet::Outcome::kError) {
    // The flag set has already worded these diagnostics, so they skip Refuse and its prefix.
    return {{}, base::Error::New(std::move(parsed.diagnostics))};
  }
  // Tested before -version, so a stray word is an error even alongside that option.
  if (!flags.Args().empty()) {
    return {{},
            base::Error::New(base::Sprintf("speedup_node: unexpected argument %q: every "
                                           "setting is an option, such as -listen host:port\n",
                                           flags.Args().front()) +
                             flags.Usage())};
  }
  if (*version) {
    command.action = Command::Action::kVersion;
    command.text = base::Sprintf("speedup_node %s\n", speedup::kSpeedupVersion);
    return {std::move(command), base::Error()};
  }

  // The whole list is evaluated first, then the earliest failure in it is reported: -idle 0 with
  // -max 0 names only -idle. These bounds are also what keep the later casts to int lossless and
  // stop a negative -pipes from becoming a huge unsigned number.
  for (const base::Error& err :
       {CheckRange("idle", *idle, 86400), CheckRange("half-close-idle", *half_close_idle, 86400),
        CheckRange("max", *max, 65536), CheckRange("per-source", *per_source, 65536),
        CheckRange("strangers", *strangers, 1048576), CheckRange("pipes", *pipes, kMaxPipes, 0),
        CheckRange("loops", *loops, kMaxLoops, 0)}) {
    if (err) return Refuse(err.Message());
  }
  // A value that cannot name a listening address is the operator's typo, not
  // a failure to listen.
  auto [listen_parts, listen_err] = base::SplitHostPort(*listen);
  if (listen_err) return Refuse("-listen: " + listen_err.Message());
  // Only the error matters here. The parsed number is dropped, and the node is handed the original
  // string.
  if (auto [port, port_err] = base::ParsePort(listen_parts.port); port_err) {
    return Refuse(base::Sprintf("-listen %q: the port must be a number from 0 to 65535", *listen));
  }

  // The node answers and makes its handshakes with the dialer's key.
  if (base::Error err = LoadKey(*key_file, command.warnings)) return Refuse(err.Message());

  Options& node = command.node;
  // One deadline covers both lists: if -allow spends 3 of the 5 seconds, -block has 2 left.
  const base::MonoTime lookup_deadline = base::MonoNow() + kListLookupLimit;
  if (!allow->empty()) {
    auto [list, err] = AddressList::Parse(*allow, nullptr, lookup_deadline);
    if (err) return Refuse(base::Sprintf("-allow: %v", err));
    // An -allow that was given but yields nothing is refused, so it can't be mistaken for one that
    // was left out, which leaves node.allow as Options built it.
    if (list.empty()) return Refuse("-allow names no address");
    node.allow = std::move(list);
  }
  // Parsed even when empty, since blocking nothing is a valid choice and the default.
  auto [blocked, block_err] = AddressList::Parse(*block, nullptr, lookup_deadline);
  if (block_err) return Refuse(base::Sprintf("-block: %v", block_err));
  node.block = std::move(blocked);
  node.loops = static_cast<int>(*loops);
  // node.loops keeps the setting as given, where 0 means one per core; the limits need the
  // resolved count. With 8 loops and 16 pipes each, all_pipes is 128.
  const int serving_loops = LoopsFor(node.loops);
  const uint64_t all_pipes = static_cast<uint64_t>(serving_loops) * static_cast<uint64_t>(*pipes);
  // Weighs the requested connections and strangers, plus the fixed cost of loops and pipes,
  // against the process limits, so that a node which can't serve its settings is refused at
  // startup and not under load.
  if (base::Error err = FitConnections(*max, *strangers, NodeConnectionNeeds(), NodeStrangerNeeds(),
                                       NodeFixedNeeds(serving_loops, all_pipes))) {
    return Refuse(err.Message());
  }

  // From here on nothing can be refused. The action isn't assigned on this path, so it keeps the
  // default that Command gives it.
  node.listen = *listen;
  node.idle_timeout = std::chrono::seconds(*idle);
  node.half_close_timeout = std::chrono::seconds(*half_close_idle);
  node.relay_pipes = static_cast<int>(*pipes);
  node.max_connections = static_cast<int>(*max);
  node.max_per_source = static_cast<int>(*per_source);
  node.max_strangers = static_cast<int>(*strangers);
  command.addr_file = *addr_file;
  return {std::move(command), base::Error()};
}

}  // namespace speedup_node
