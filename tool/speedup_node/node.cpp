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

// How long the acceptor waits after an accept error when no connection of
// its own ends first. Most such errors (out of descriptors) clear when a
// connection ends, and that ends the wait at once; this only bounds the
// wait for errors that nothing of ours clears (the system's own limits).
constexpr std::chrono::seconds kAcceptRetry{1};

// The loopback check for a listening address, before anything is bound
// where it can be: true for a literal beyond loopback. An empty host
// listens on 127.0.0.1; names are checked on the bound address.
bool ListensBeyondLoopbackLiteral(const std::string& listen) {
  auto [parts, err] = base::SplitHostPort(listen);
  if (err || parts.host.empty()) return false;
  const std::optional<base::SockAddr> addr = base::ParseIpLiteral(parts.host, 0);
  return addr && !IpOf(*addr).IsLoopback();
}

}  // namespace

const base::Error ErrAllowListNeeded =
    base::Error::New("a node listening beyond loopback needs an allow list");

base::Result<std::unique_ptr<Node>> Node::Start(Options options) {
  if (options.max_connections < 1 || options.max_per_source < 1 || options.max_per_session < 1 ||
      options.relay_loops < 1) {
    return {nullptr, base::Errorf("connection limits must be at least 1 (max %d, per source %d, "
                                  "per session %d, relay loops %d)",
                                  options.max_connections, options.max_per_source,
                                  options.max_per_session, options.relay_loops)};
  }
  using std::chrono::milliseconds;
  if (options.request_timeout <= milliseconds(0) || options.dial_timeout <= milliseconds(0) ||
      options.idle_timeout <= milliseconds(0) || options.log_window <= milliseconds(0)) {
    return {nullptr, base::Errorf("time limits must be positive")};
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
  const milliseconds idle = options.idle_timeout;
  const milliseconds window = options.log_window;
  std::unique_ptr<Node> node(new Node(std::move(options), std::move(listener),
                                      std::make_unique<Policy>(std::move(policy))));
  if (base::Error berr = node->Begin(relay_loops, idle, window)) {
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
      admission_(AdmissionLimits{options.max_connections, options.max_per_source,
                                 options.max_per_session}) {
  settings_.request_timeout = options.request_timeout;
  settings_.dial_timeout = options.dial_timeout;
  context_.settings = &settings_;
  context_.policy = policy_.get();
  context_.registry = &registry_;
  context_.session_limit = options.max_per_session;
}

base::Error Node::Begin(int relay_loops, std::chrono::milliseconds idle,
                        std::chrono::milliseconds window) {
  try {
    summary_ = std::make_unique<LogSummary>(window);
    context_.summary = summary_.get();
    for (int i = 0; i < relay_loops; ++i) {
      auto [loop, err] = RelayLoop::Start(idle);
      if (err) return err;
      loops_.push_back(std::move(loop));
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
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

void Node::AcceptLoop() {
  while (!stopping_.load()) {
    try {
      auto [conn, err] = listener_->Accept();
      if (stopping_.load()) break;  // conn, if any, closes on the way out
      if (err) {
        if (err.Is(base::ErrClosed) || err.Is(base::ErrInterrupted)) break;
        summary_->Warn(kAcceptErrors, base::Sprintf("accept on %v: %v", addr_, err));
        admission_.WaitForRelease(base::MonoNow() + kAcceptRetry);
        continue;
      }
      Launch(std::move(conn));
    } catch (const std::bad_alloc&) {
      // The connection, if there was one, closed on the way out.
      summary_->Warn(kRefusedConnections, "conn refused: out of memory");
    }
  }
}

void Node::Launch(std::unique_ptr<base::Conn> conn) {
  const int64_t start_ns = base::MonotonicNanos();
  const base::NetAddr from = conn->RemoteAddr();
  auto [ticket, verdict] = admission_.Admit(from.ip);
  switch (verdict) {
    case Admission::Verdict::kAdmitted:
      break;
    case Admission::Verdict::kNodeFull:
      summary_->Warn(kRefusedConnections,
                     base::Sprintf("conn %v refused: %d connections being served (-max)", from,
                                   admission_.limits().total));
      return;  // closes conn
    case Admission::Verdict::kSourceFull:
      summary_->Warn(kRefusedConnections,
                     base::Sprintf("conn %v refused: %d connections from %s being served "
                                   "(-per-source)",
                                   from, admission_.limits().per_source, from.ip));
      return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++handshakes_;
  }
  base::Error err = StartDetachedThread(
      [this, c = std::move(conn), t = std::move(ticket), start_ns]() mutable {
        if (std::unique_ptr<RelayPair> pair =
                Establish(std::move(c), std::move(t), start_ns, context_)) {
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
  listener_->Shutdown();
  admission_.Interrupt();
  if (acceptor_.joinable()) acceptor_.join();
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
