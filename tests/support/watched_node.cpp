/*
 * Runs a loopback node that handles one connection at a time and records how each ended. Serve
 * runs on the server's side: it reads the request, plays the part, drains the stream until a read
 * fails, and turns that error into a Hangup. Finished records go into a list guarded by the mutex,
 * from which the test's side takes copies.
 */
#include "tests/support/watched_node.h"

namespace e2e {
namespace {

// The first three cases are matched by error identity, a reset by its message text; an error that
// fits none of them becomes kOther.
Hangup Classify(const base::Error& err) {
  if (err.Is(base::ErrEOF)) return Hangup::kEndOfStream;
  if (err.Is(base::ErrDeadlineExceeded)) return Hangup::kStillOpen;
  if (err.Is(base::ErrClosed)) return Hangup::kNodeClosed;
  if (err.Message().find("connection reset by peer") != std::string::npos) return Hangup::kReset;
  return Hangup::kOther;
}

}  // namespace

const char* HangupName(Hangup h) {
  switch (h) {
    case Hangup::kEndOfStream:
      return "end of stream";
    case Hangup::kReset:
      return "reset";
    case Hangup::kStillOpen:
      return "still open";
    case Hangup::kNodeClosed:
      return "closed by the node";
    case Hangup::kOther:
      break;
  }
  return "other";
}

WatchedNode::WatchedNode(std::string key, Part part, std::chrono::milliseconds watch)
    : key_(std::move(key)),
      part_(std::move(part)),
      watch_(watch),
      server_(base::testutil::LoopbackServer::Start(
          [this](base::TcpConn& conn) { Serve(conn); },
          base::testutil::LoopbackServer::Mode::kOneAtATime)) {}

std::vector<WatchedConnection> WatchedNode::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

std::vector<WatchedConnection> WatchedNode::WaitForConnections(
    size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested under the lock before waiting, so connections already recorded count
  // at once. On a timeout the list comes back shorter than `count`, which the caller has to check.
  served_.wait_for(lock, limit, [&] { return connections_.size() >= count; });
  return connections_;
}

void WatchedNode::Serve(base::TcpConn& conn) {
  WatchedConnection seen;
  seen.probe_addr = conn.RemoteAddr().String();
  seen.node_addr = conn.LocalAddr().String();
  auto [cipher, err] = secure_connection::NewCipher(key_);
  if (err) {
    seen.hangup_error = err.Message();
  } else {
    seen.request = proxy::testutil::ReadGaRequest(conn, *cipher);
    // The part is skipped when the request could not be read, but the watch below still runs.
    if (!seen.request.err) part_(conn, *cipher);

    // Whatever the probe still sends is dropped; only how the stream ends
    // matters here.
    const auto start = std::chrono::steady_clock::now();
    (void)conn.SetReadDeadline(base::Now() + watch_);  // open: the read says how it ended
    uint8_t buf[4096];
    base::IoResult r;
    // The deadline is one fixed moment, so a probe that keeps sending cannot prolong the watch.
    do {
      r = conn.Read(buf);
    } while (!r.err);
    seen.hangup = Classify(r.err);
    seen.hangup_error = r.err.Message();
    seen.hangup_after = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
  }
  // Locked only to append, so Connections() does not block while a connection is being watched.
  std::lock_guard<std::mutex> lock(mu_);
  connections_.push_back(std::move(seen));
  served_.notify_all();
}

}  // namespace e2e
