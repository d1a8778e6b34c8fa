/*
 * Plays the answering side of GA exchanges for tests. ScriptedPeer accepts connections on a thread
 * of its own and passes them one by one to a behaviour; GaNode supplies a behaviour that decrypts
 * a request, records it and returns a prepared packet encrypted. The test's thread learns of
 * progress through atomic counters and, in GaNode, a request list behind a mutex.
 */
#include "tests/support/ga_peer.h"

#include <chrono>

#include "tests/support/tlv_bytes.h"
#include "tlv/tlv.h"
#include "tlv/tlv_packet.h"

namespace e2e {

GaRequest ReadGaRequest(base::Conn& conn, secure_connection::Cipher& cipher) {
  GaRequest req;
  uint8_t header[6];
  if (base::IoResult r = base::ReadFull(conn, header); r.err) {
    req.err = r.err;
    return req;
  }
  // Header first, then body: the cipher is a running keystream, so bytes must be decoded in the
  // order they arrived.
  cipher.Decode(header);
  auto decoded = tlv::DecodeHeaderTypeLength(header);
  req.type = decoded.type;
  req.body_length = decoded.length;
  // Checked before the allocation below, because a garbled header could ask for gigabytes. 65536
  // passes; 65537 is refused with type and body_length already filled in.
  if (decoded.length > 65536) {
    req.err = base::Error::New("request body too large");
    return req;
  }
  std::vector<uint8_t> body(decoded.length);
  if (base::IoResult r = base::ReadFull(conn, body); r.err) {
    req.err = r.err;
    return req;
  }
  cipher.Decode(body);
  auto [map, err] = tlv::ParseTlvMessage(body);
  if (err) {
    req.err = err;
    return req;
  }
  req.element_count = map.size();
  const tlv::TlvMap& elements = map;  // a lambda may not capture a structured binding
  auto text = [&elements](uint16_t tag) {
    const auto* v = elements.Find(tag);
    return v ? std::string(v->begin(), v->end()) : std::string();
  };
  req.session = text(tlv::AddrSessionId);
  req.nexthops = text(tlv::AddrNexthop);
  req.dst = text(tlv::AddrDomain);
  return req;
}

std::vector<uint8_t> GaResponse(std::optional<uint8_t> code, std::optional<uint32_t> errCode,
                                std::optional<std::string> msg) {
  std::vector<TlvElement> elements;
  if (code) elements.push_back({tlv::TypeGARespCode, {*code}});
  if (errCode) elements.push_back({tlv::TypeGARespErrCode, U32Bytes(*errCode)});
  if (msg) elements.push_back({tlv::TypeGARespErrMsg, {msg->begin(), msg->end()}});
  return TlvPacket(tlv::TypeGAResp, elements);
}

void WriteEncrypted(base::Conn& conn, secure_connection::Cipher& cipher,
                    std::vector<uint8_t> bytes) {
  // Encodes the by-value copy in place, so GaNode's response_ stays plain for the next connection.
  cipher.Encode(bytes);
  conn.Write(bytes);
}

ScriptedPeer::ScriptedPeer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
  auto [listener, err] = base::TcpListener::Listen("127.0.0.1:0");
  if (err) return;
  listener_ = std::move(listener);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedPeer::Address() const {
  return listener_ ? listener_->Addr().String() : std::string("127.0.0.1:1");
}

void ScriptedPeer::Serve() {
  while (!stop_) {
    // The short wait lets the loop notice stop_ even when nobody connects.
    auto [conn, err] = listener_->Accept(base::Now() + std::chrono::milliseconds(50));
    if (err) continue;
    ++accepted_;
    // A behaviour that would wait for ever is cut off when the test ends.
    conn->SetDeadline(base::Now() + std::chrono::seconds(20));
    behaviour_(*conn);
    ++served_;
  }
}

bool ScriptedPeer::WaitServed(int n, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The count is tested before the clock, so a zero limit still succeeds when enough were served.
  while (served_.load() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// peer_ is the last member: its thread starts once the fields it uses exist, and is joined before
// they are destroyed.
GaNode::GaNode(std::string key, std::vector<uint8_t> response,
               std::function<void(base::TcpConn&)> then)
    : key_(std::move(key)),
      response_(std::move(response)),
      then_(std::move(then)),
      peer_([this](base::TcpConn& conn) {
        auto [cipher, err] = secure_connection::NewCipher(key_);
        if (err) return;
        GaRequest req = ReadGaRequest(conn, *cipher);
        {
          // Recorded before the answer is sent, so a client that has the answer will find its
          // request in Requests(). Failed reads are recorded too, with err set.
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(req);
        }
        if (req.err) return;
        WriteEncrypted(conn, *cipher, response_);
        if (then_) then_(conn);
      }) {}

std::vector<GaRequest> GaNode::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

}  // namespace e2e
