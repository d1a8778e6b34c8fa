#include "tool/speedup_node/node.h"

#include <new>
#include <optional>
#include <system_error>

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

}  // namespace

const base::Error ErrAllowListNeeded =
    base::Error::New("a node listening beyond loopback needs an allow list");

base::Result<std::unique_ptr<Node>> Node::Start(Options options) {
  if (options.max_connections < 1 || options.max_per_source < 1 || options.max_per_session < 1 ||
      options.relay_loops < 1 || options.max_strangers < 1) {
    return {nullptr,
            base::Errorf("connection limits must be at least 1 (max %d, per source %d, "
                         "per session %d, relay loops %d, strangers %d)",
                         options.max_connections, options.max_per_source, options.max_per_session,
                         options.relay_loops, options.max_strangers)};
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
  if (!options.allow && !IpOf(*self).IsLoopback()) {
    return {nullptr, needs_allow(listener->Addr().String())};
  }

  PolicySettings policy;
  policy.allow = options.allow ? *options.allow : AddressList::Loopback();
  policy.block = options.block;
  policy.self = *self;
  policy.resolve = options.resolve;
  policy.resolve_timeout = options.dial_timeout;
  const int relay_loops = options.relay_loops;
  RelayLoopOptions relaying;
  relaying.limits.idle = options.idle_timeout;
  relaying.limits.half_close_idle = options.half_close_timeout;
  relaying.pipes = static_cast<size_t>(options.relay_pipes);
  const DoorwaySettings doorway{.request_timeout = options.request_timeout,
                                .strangers = StrangerLimitsFor(options.max_strangers)};
  const milliseconds window = options.log_window;
  std::unique_ptr<Node> node(new Node(std::move(options), std::move(listener),
                                      std::make_unique<Policy>(std::move(policy))));
  if (base::Error berr = node->Begin(relay_loops, relaying, doorway, window)) {
    node->Stop();
    return {nullptr, berr};
  }
  return {std::move(node), base::Error()};
}

Node::Node(Options options, std::unique_ptr<base::TcpListener> listener,
           std::unique_ptr<Policy> policy)
    : handshake_stack_(options.handshake_stack),
      listener_(std::move(listener)),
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
  context_.registry = &registry_;
  context_.session_limit = options.max_per_session;
}

base::Error Node::Begin(int relay_loops, const RelayLoopOptions& relaying,
                        const DoorwaySettings& doorway, std::chrono::milliseconds window) {
  try {
    summary_ = std::make_unique<LogSummary>(window);
    context_.summary = summary_.get();
    for (int i = 0; i < relay_loops; ++i) {
      auto [loop, err] = RelayLoop::Start(relaying);
      if (err) return err;
      loops_.push_back(std::move(loop));
    }
    auto [door, err] = Doorway::Start(*listener_, doorway, *summary_,
                                      [this](Greeted greeted) { Launch(std::move(greeted)); });
    if (err) return err;
    doorway_ = std::move(door);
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

size_t Node::Relaying() const {
  size_t n = 0;
  for (const auto& loop : loops_) n += loop->Size();
  return n;
}

size_t Node::RelayPipes() const {
  size_t n = 0;
  for (const auto& loop : loops_) n += loop->Pipes();
  return n;
}

size_t Node::Strangers() const {
  return doorway_ ? doorway_->Strangers() : 0;
}

void Node::Launch(Greeted greeted) {
  const base::NetAddr from = greeted.client->RemoteAddr();
  const Ip source = IpOfNetAddr(from);
  auto [ticket, verdict] = admission_.Admit(source);
  switch (verdict) {
    case Admission::Verdict::kAdmitted:
      break;
    case Admission::Verdict::kNodeFull:
      summary_->Warn(kRefusedConnections,
                     base::Sprintf("conn %v refused: %d connections being served (-max)", from,
                                   admission_.limits().total));
      return;  // closes the connection
    case Admission::Verdict::kSourceFull:
      summary_->Warn(kRefusedConnections,
                     base::Sprintf("conn %v refused: %d connections from %s being served "
                                   "(-per-source)",
                                   from, admission_.limits().per_source, from.ip));
      return;
    case Admission::Verdict::kBlockFull:
      summary_->Warn(kRefusedConnections,
                     base::Sprintf("conn %v refused: %d connections from %s being served (%d "
                                   "times -per-source for one network)",
                                   from, admission_.limits().per_block,
                                   SourceBlock(source).String(), kSourcesPerBlock));
      return;
  }
  greeted.ticket = std::move(ticket);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++handshakes_;
  }
  base::Error err = StartDetachedThread(
      [this, g = std::move(greeted)]() mutable {
        if (std::unique_ptr<RelayPair> pair = Establish(std::move(g), context_)) {
          HandOver(std::move(pair));
        }
        HandshakeDone();  // the thread's last use of the node
      },
      handshake_stack_);
  if (err) {
    // The connection and its ticket went with the unrun body.
    HandshakeDone();
    summary_->Warn(kRefusedConnections, base::Sprintf("conn %v refused: %v", from, err));
  }
}

void Node::HandshakeDone() {
  std::lock_guard<std::mutex> lock(mu_);
  --handshakes_;
  idle_.notify_all();
}

void Node::HandOver(std::unique_ptr<RelayPair> pair) {
  loops_[next_loop_.fetch_add(1) % loops_.size()]->Add(std::move(pair));
}

void Node::Stop() {
  std::lock_guard<std::mutex> stop_lock(stop_mu_);
  if (stopping_.exchange(true)) return;
  if (doorway_) doorway_->Stop();
  (void)listener_->Close();  // nothing accepts on it any more
  registry_.ShutdownAll();
  {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return handshakes_ == 0; });
  }
  for (auto& loop : loops_) loop->Stop();
  summary_.reset();  // writes the counts still open
  context_.summary = nullptr;
}

}  // namespace speedup_node
