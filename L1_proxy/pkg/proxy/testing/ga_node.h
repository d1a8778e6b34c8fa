// A scripted entry node for tests of the dialer and the probe: it accepts
// connections on a loopback port, reads each GA request as a node would
// and answers as the test chose, so a test can play any peer from a
// well-behaved node to a hostile one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/tcp.h"
#include "base/testing/loopback.h"
#include "secure_connection/cipher.h"

namespace proxy::testutil {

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

// A plain GA answer packet; absent elements are left out. Built with the
// tests' own byte builder, not with the code under test.
std::vector<uint8_t> GaResponse(std::optional<uint8_t> code, std::optional<uint32_t> errCode,
                                std::optional<std::string> msg);

// Encrypts `bytes` with the node's outgoing keystream and writes them.
void WriteEncrypted(base::Conn& conn, secure_connection::Cipher& cipher,
                    std::vector<uint8_t> bytes);

// A node that answers every handshake with `response` (a plain packet) and
// records the requests; with `then` it keeps serving the connection after
// the answer (for example as an HTTP target). Serves one connection at a
// time.
class GaNode {
 public:
  GaNode(std::string key, std::vector<uint8_t> response,
         std::function<void(base::TcpConn&)> then = nullptr);
  std::string Address() const { return server_->Address(); }
  std::vector<GaRequest> Requests() const;

 private:
  void Serve(base::TcpConn& conn);
  const std::string key_;
  const std::vector<uint8_t> response_;
  const std::function<void(base::TcpConn&)> then_;
  mutable std::mutex mu_;
  std::vector<GaRequest> requests_;
  std::unique_ptr<base::testutil::LoopbackServer> server_;  // last: its thread uses the above
};

}  // namespace proxy::testutil
