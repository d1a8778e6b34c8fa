// A scripted entry node for end-to-end tests: it accepts connections on a
// loopback port and runs a test-chosen behaviour on each, so a test can play
// any peer from a well-behaved node to a hostile one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/tcp.h"
#include "secure_connection/cipher.h"

namespace e2e {

// What a GA request carried, as the node decrypts it.
struct GaRequest {
  uint16_t type = 0;
  uint32_t body_length = 0;
  std::string session, nexthops, dst;
  size_t element_count = 0;
  base::Error err;
};

// Reads one GA request through `cipher` (the node's side of the pair).
GaRequest ReadGaRequest(base::Conn& conn, secure_connection::Cipher& cipher);

// A plain GA response packet; absent elements are left out.
std::vector<uint8_t> GaResponse(std::optional<uint8_t> code, std::optional<uint32_t> errCode,
                                std::optional<std::string> msg);

// Encrypts `bytes` with the node's outgoing keystream and writes them.
void WriteEncrypted(base::Conn& conn, secure_connection::Cipher& cipher,
                    std::vector<uint8_t> bytes);

class ScriptedPeer {
 public:
  using Behaviour = std::function<void(base::TcpConn& conn)>;

  // Listens on 127.0.0.1 and serves connections one at a time.
  explicit ScriptedPeer(Behaviour behaviour);
  ~ScriptedPeer();  // stops accepting and joins; open connections close

  std::string Address() const;
  int Accepted() const { return accepted_.load(); }
  // Waits until `n` connections have been served to the end of the
  // behaviour; false when `limit` passes first.
  bool WaitServed(int n, std::chrono::milliseconds limit) const;

 private:
  void Serve();
  Behaviour behaviour_;
  std::unique_ptr<base::TcpListener> listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// A node that answers every handshake with `response` (a plain packet) and
// records the requests; with `then` it keeps serving the connection after
// the answer (for example as an HTTP target).
class GaNode {
 public:
  GaNode(std::string key, std::vector<uint8_t> response,
         std::function<void(base::TcpConn&)> then = nullptr);
  std::string Address() const { return peer_.Address(); }
  std::vector<GaRequest> Requests() const;

 private:
  std::string key_;
  std::vector<uint8_t> response_;
  std::function<void(base::TcpConn&)> then_;
  mutable std::mutex mu_;
  std::vector<GaRequest> requests_;
  ScriptedPeer peer_;
};

}  // namespace e2e
