/*
 * Turns options into a running relay node: the limits and the listening address are checked, the
 * listener is bound, and serving loops are started that share one listener, one policy and one set
 * of node-wide limits. Start constructs the node and then calls Begin, which fills the shared
 * structures before the first loop runs. The loops come back into the node through Admit, and they
 * hold bare pointers to its members, so Stop has to end them before those members go.
 */
#include "tool/speedup_node/node.h"

#include <sys/random.h>

#include <algorithm>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "base/stop.h"

namespace speedup_node {
namespace {

// The loopback check for a listening address, before anything is bound
// where it can be: true for a literal beyond loopback. An empty host
// listens on 127.0.0.1; names are checked on the bound address.
bool ListensBeyondLoopbackLiteral(const std::string& listen) {
  auto [parts, err] = base::SplitHostPort(listen);
  if (err || parts.host.empty()) return false;
  const std::optional<base::SockAddr> addr = base::ParseIpLiteral(parts.host, 0);
  return addr && !IpOf(*addr).IsLoopback();
}

// No address at all when the text is none (which accept does not give).
Ip IpOfNetAddr(const base::NetAddr& addr) {
  const std::optional<base::SockAddr> sock = base::ParseIpLiteral(addr.ip, addr.port);
  return sock ? IpOf(*sock) : Ip{};
}

// The seed of the stranger room's random draws. From the kernel directly:
// std::random_device is five kilobytes on a main thread's stack, which a
// small stack limit may not have.
uint64_t RandomSeed() {
  uint64_t seed = 0;
  // GRND_NONBLOCK makes the call fail instead of holding up the start while the kernel's pool is
  // not ready. A short read counts as a failure too, and the clock then replaces the whole seed.
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<uint64_t>(base::MonotonicNanos());  // the draws only spread the drops
  }
  return seed;
}

}  // namespace

const base::Error ErrAllowListNeeded =
    base::Error::New("a node listening beyond loopback needs an allow list");

base::Result<std::unique_ptr<Node>> Node::Start(Options options) {
  if (options.max_connections < 1 || options.max_per_source < 1 || options.max_per_session < 1 ||
      options.loops < 0 || options.max_strangers < 1) {
    return {nullptr, base::Errorf("connection limits must be at least 1 (max %d, per source %d, "
                                  "per session %d, strangers %d) and loops 0 or more (%d)",
                                  options.max_connections, options.max_per_source,
                                  options.max_per_session, options.max_strangers, options.loops)};
  }
  using std::chrono::milliseconds;
  if (options.request_timeout <= milliseconds(0) || options.dial_timeout <= milliseconds(0) ||
      options.idle_timeout <= milliseconds(0) || options.half_close_timeout <= milliseconds(0) ||
      options.log_window <= milliseconds(0)) {
    return {nullptr, base::Errorf("time limits must be positive")};
  }
  if (options.relay_pipes < 0) {
    return {nullptr, base::Errorf("relay pipes must be 0 or more, not %d", options.relay_pipes)};
  }
  const auto needs_allow = [&](const std::string& where) {
    // Wrapped so that the text names the address while `Is` still finds ErrAllowListNeeded; main
    // relies on that to exit with 2 instead of 1.
    return base::Error::Wrap(
        ErrAllowListNeeded,
        base::Sprintf("%s is not a loopback address; name where the node may relay with -allow",
                      where));
  };
  if (!options.allow && ListensBeyondLoopbackLiteral(options.listen)) {
    return {nullptr, needs_allow(options.listen)};
  }

  auto [listener, err] = base::TcpListener::Listen(options.listen);
  if (err) return {nullptr, err};
  const std::optional<base::SockAddr> self =
      base::ParseIpLiteral(listener->Addr().ip, listener->Addr().port);
  if (!self) return {nullptr, base::Errorf("listening address %v", listener->Addr())};
  // Asked again of the bound address, because a host name passes the check above whatever it
  // resolves to.
  if (!options.allow && !IpOf(*self).IsLoopback()) {
    return {nullptr, needs_allow(listener->Addr().String())};
  }

  PolicySettings policy;
  // The loopback default is reached only by a node bound to loopback, since the checks above have
  // returned for any other without a list.
  policy.allow = options.allow ? *options.allow : AddressList::Loopback();
  policy.block = options.block;
  // The bound address, so it carries the real port when port 0 was asked for.
  policy.self = *self;
  policy.resolve_timeout = options.dial_timeout;
  const int loops = LoopsFor(options.loops);
  LoopSettings settings;
  settings.request_timeout = options.request_timeout;
  settings.relaying.limits.idle = options.idle_timeout;
  settings.relaying.limits.half_close_idle = options.half_close_timeout;
  settings.relaying.pipes = static_cast<size_t>(options.relay_pipes);
  // What Begin needs is copied out first, because `options` is moved into the constructor below
  // and must not be read after that.
  const milliseconds window = options.log_window;
  const base::ResolveFunc resolve = options.resolve;
  const std::vector<std::string> name_servers = options.name_servers;
  const int strangers = options.max_strangers;
  std::unique_ptr<Node> node(new Node(std::move(options), std::move(listener),
                                      std::make_unique<Policy>(std::move(policy))));
  if (base::Error berr = node->Begin(loops, settings, strangers, window, resolve, name_servers)) {
    // Begin can fail with some loops already running: if the third of four does not start, two are
    // serving and have to be ended here. The destructor's own Stop then returns at once.
    node->Stop();
    return {nullptr, berr};
  }
  return {std::move(node), base::Error()};
}

int LoopsFor(int requested) {
  if (requested > 0) return requested;
  // hardware_concurrency may return 0 when the number is unknown; the node then runs one loop.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Members are initialised in the order the class declares them, so `listener_` must stay declared
// before `addr_`, which reads it. The context gets addresses of members, which hold because a Node
// can be neither copied nor moved; its summary is set later, in Begin.
Node::Node(Options options, std::unique_ptr<base::TcpListener> listener,
           std::unique_ptr<Policy> policy)
    : listener_(std::move(listener)),
      addr_(listener_->Addr()),
      policy_(std::move(policy)),
      admission_(AdmissionLimits{.total = options.max_connections,
                                 .per_source = options.max_per_source,
                                 .per_block = kSourcesPerBlock * options.max_per_source,
                                 .per_session = options.max_per_session}) {
  settings_.request_timeout = options.request_timeout;
  settings_.dial_timeout = options.dial_timeout;
  context_.settings = &settings_;
  context_.policy = policy_.get();
  context_.replays = &replays_;
  context_.session_limit = options.max_per_session;
}

base::Error Node::Begin(int loops, const LoopSettings& settings, int strangers,
                        std::chrono::milliseconds window, const base::ResolveFunc& resolve,
                        const std::vector<std::string>& name_servers) {
  try {
    // Everything the loops reach through `shared_` and `context_` is set before the loop below,
    // since a loop may accept a client as soon as it starts.
    strangers_ = std::make_unique<StrangerRoom>(StrangerLimitsFor(strangers), RandomSeed());
    shared_.strangers = strangers_.get();
    summary_ = std::make_unique<LogSummary>(window);
    context_.summary = summary_.get();
    shared_.listener = listener_.get();
    shared_.summary = summary_.get();
    shared_.sessions = &context_;
    shared_.admit = [this](Greeted& greeted) { return Admit(greeted); };
    shared_.resolve = resolve;
    shared_.name_servers = name_servers;
    for (int i = 0; i < loops; ++i) {
      auto [loop, err] = ServingLoop::Start(settings, shared_);
      if (err) return err;
      // Kept as soon as it runs, so that Stop finds it if a later one fails.
      loops_.push_back(std::move(loop));
    }
  } catch (const std::system_error& e) {
    return base::Errorf("cannot start a thread: %s", e.what());
  } catch (const std::bad_alloc&) {
    return base::Errorf("cannot start: out of memory");
  }
  return base::Error();
}

Node::~Node() {
  Stop();
}

int Node::ActiveConnections() const {
  return admission_.Active();
}

// The loops go on while they are asked in turn, so this sum, like the two below, is not a picture
// of one instant. It can still be asked after Stop, which leaves the loops in the vector.
size_t Node::Relaying() const {
  size_t n = 0;
  for (const auto& loop : loops_) n += loop->Relaying();
  return n;
}

size_t Node::RelayPipes() const {
  size_t n = 0;
  for (const auto& loop : loops_) n += loop->Pipes();
  return n;
}

size_t Node::Strangers() const {
  size_t n = 0;
  for (const auto& loop : loops_) n += loop->Strangers();
  return n;
}

// Decides node-wide whether a client whose request is complete gets a place. On success the ticket
// moves into `greeted`; on a refusal `greeted` is left as it was. Refusals share one summary key,
// and their texts name the option that sets the limit.
bool Node::Admit(Greeted& greeted) {
  const base::NetAddr from = greeted.client->RemoteAddr();
  const Ip source = IpOfNetAddr(from);
  auto [ticket, verdict] = admission_.Admit(source);
  switch (verdict) {
    case Admission::Verdict::kAdmitted:
      greeted.ticket = std::move(ticket);
      return true;
    case Admission::Verdict::kNodeFull:
      summary_->Warn(kRefusedConnections,
                     base::Sprintf("conn %v refused: %d connections being served (-max)", from,
                                   admission_.limits().total));
      return false;
    case Admission::Verdict::kSourceFull:
      summary_->Warn(kRefusedConnections,
                     base::Sprintf("conn %v refused: %d connections from %s being served "
                                   "(-per-source)",
                                   from, admission_.limits().per_source, from.ip));
      return false;
    case Admission::Verdict::kBlockFull:
      summary_->Warn(kRefusedConnections,
                     base::Sprintf("conn %v refused: %d connections from %s being served (%d "
                                   "times -per-source for one network)",
                                   from, admission_.limits().per_block,
                                   SourceBlock(source).String(), kSourcesPerBlock));
      return false;
  }
  // Reached only by a verdict that no case names, which is refused.
  return false;
}

void Node::Stop() {
  // Held to the end, so a caller that finds `stopping_` set returns only after the first call has
  // finished; the destructor can then let the members go.
  std::lock_guard<std::mutex> stop_lock(stop_mu_);
  if (stopping_.exchange(true)) return;
  // The loops come first because they use both the listener and the summary.
  for (auto& loop : loops_) loop->Stop();
  (void)listener_->Close();  // nothing accepts on it any more
  summary_.reset();          // writes the counts still open
  context_.summary = nullptr;
}

}  // namespace speedup_node
