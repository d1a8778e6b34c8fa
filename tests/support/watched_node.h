// An entry node that reads each GA request, plays a test-chosen part, and
// then watches for the probe to hang up: a probe that keeps a connection
// open after it is done with it shows up as kStillOpen.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "L1_proxy/pkg/proxy/testing/ga_node.h"
#include "base/tcp.h"
#include "base/testing/loopback.h"
#include "secure_connection/cipher.h"

namespace e2e {

// How a connection ended, as the node saw it once its own part was played.
enum class Hangup {
  kEndOfStream,  // the probe closed
  kReset,        // the probe closed with bytes of ours unread
  kStillOpen,    // nothing within the watch time
  kNodeClosed,   // the part closed the connection itself; nothing to watch
  kOther,
};
const char* HangupName(Hangup h);

struct WatchedConnection {
  proxy::testutil::GaRequest request;
  std::string probe_addr;  // the probe's end, host:port
  std::string node_addr;   // ours
  Hangup hangup = Hangup::kOther;
  std::string hangup_error;
  std::chrono::milliseconds hangup_after{0};  // from the end of the part
};

class WatchedNode {
 public:
  // Runs after a request was read; `cipher` is the node's side of the pair,
  // its incoming state already past the request.
  using Part = std::function<void(base::TcpConn& conn, secure_connection::Cipher& cipher)>;

  // Serves connections one at a time; each is watched for `watch` after
  // the part.
  WatchedNode(std::string key, Part part, std::chrono::milliseconds watch);
  std::string Address() const { return server_->Address(); }
  // The connections served to the end so far, in order of arrival.
  std::vector<WatchedConnection> Connections() const;
  // Connections(), once `count` of them are done or `limit` has passed:
  // the last one is recorded only after the probe hung up, which can be
  // just after the probe exited.
  std::vector<WatchedConnection> WaitForConnections(size_t count,
                                                    std::chrono::milliseconds limit) const;

 private:
  void Serve(base::TcpConn& conn);
  const std::string key_;
  const Part part_;
  const std::chrono::milliseconds watch_;
  mutable std::mutex mu_;
  mutable std::condition_variable served_;
  std::vector<WatchedConnection> connections_;
  std::unique_ptr<base::testutil::LoopbackServer> server_;  // last: its thread uses the above
};

}  // namespace e2e
