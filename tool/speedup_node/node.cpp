#include "tool/speedup_node/node.h"

#include "L1_proxy/pkg/proxy/proxy_path.h"
#include "base/format.h"
#include "base/log.h"
#include "secure_connection/cipher.h"

namespace speedup_node {
namespace {

// Pause after a failed accept (out of descriptors, say) so the loop does not
// spin while the condition lasts.
constexpr std::chrono::milliseconds kAcceptBackoff{200};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> ParseBlockList(std::string_view text) {
  std::vector<std::string> items;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = Trim(text.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

std::pair<std::unique_ptr<Node>, base::Error> Node::Start(Options options) {
  // The cipher's own check gives the size error without echoing the key.
  if (auto [cipher, err] = secure_connection::NewCipher(options.key); err) {
    return {nullptr, base::Errorf("handshake key: %v", err)};
  }
  if (options.key != proxy::HandshakeKey()) {
    return {nullptr, base::Errorf("handshake key differs from the dialer's key, so onward "
                                  "handshakes would fail")};
  }
  if (options.max_connections < 1) {
    return {nullptr,
            base::Errorf("max connections must be at least 1, not %d", options.max_connections)};
  }
  using std::chrono::milliseconds;
  if (options.request_timeout <= milliseconds(0) || options.dial_timeout <= milliseconds(0) ||
      options.idle_timeout <= milliseconds(0)) {
    return {nullptr, base::Errorf("time limits must be positive")};
  }
  auto [listener, err] = base::TcpListener::Listen(options.listen);
  if (err) return {nullptr, err};
  std::unique_ptr<Node> node(new Node(std::move(options), std::move(listener)));
  node->acceptor_ = std::thread([n = node.get()] { n->AcceptLoop(); });
  return {std::move(node), base::Error()};
}

Node::Node(Options options, std::unique_ptr<base::TcpListener> listener)
    : max_connections_(options.max_connections),
      listener_(std::move(listener)),
      addr_(listener_->Addr()) {
  settings_.key = std::move(options.key);
  settings_.blocked.insert(options.blocked.begin(), options.blocked.end());
  settings_.request_timeout = options.request_timeout;
  settings_.dial_timeout = options.dial_timeout;
  settings_.idle_timeout = options.idle_timeout;
}

Node::~Node() {
  Stop();
}

int Node::ActiveConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_;
}

void Node::AcceptLoop() {
  while (!stopping_.load()) {
    auto [conn, err] = listener_->Accept();
    if (stopping_.load()) break;  // conn, if any, closes on the way out
    if (err) {
      if (err.Is(base::ErrClosed)) break;
      base::log::Warnf("accept on %v: %v", addr_, err);
      std::this_thread::sleep_for(kAcceptBackoff);
      continue;
    }
    Launch(std::move(conn));
  }
}

void Node::Launch(std::unique_ptr<base::Conn> conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (active_ >= max_connections_) {
      base::log::Warnf("conn %v refused: %v connections being served", conn->RemoteAddr(), active_);
      return;  // closes conn
    }
    ++active_;
  }
  // Detached: Stop waits for the count, not for the thread objects. The
  // count drops under the lock as the thread's very last use of the node.
  std::thread([this, c = std::move(conn)]() mutable {
    Serve(std::move(c), settings_, registry_);
    std::lock_guard<std::mutex> lock(mu_);
    --active_;
    idle_.notify_all();
  }).detach();
}

void Node::Stop() {
  std::lock_guard<std::mutex> stop_lock(stop_mu_);
  if (stopping_.exchange(true)) return;
  listener_->Shutdown();
  if (acceptor_.joinable()) acceptor_.join();
  (void)listener_->Close();  // nothing accepts on it any more
  registry_.ShutdownAll();
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return active_ == 0; });
}

}  // namespace speedup_node
