/*
 * Plays the node's side of a GA exchange against a real loopback socket. For each connection,
 * Serve builds a cipher from the key, reads and decrypts one request, records it, writes the
 * encrypted canned answer and then hands the connection to the optional follow-up. One cipher
 * object serves both directions of a connection. The recorded requests are shared between the
 * serving code and the test, so a mutex guards them.
 */
#include "L1_proxy/pkg/proxy/testing/ga_node.h"

#include "tlv/testing/tlv_bytes.h"
#include "tlv/tlv.h"

namespace proxy::testutil {

GaRequest ReadGaRequest(base::Conn& conn, secure_connection::Cipher& cipher) {
  GaRequest req;
  uint8_t header[6];
  if (base::IoResult r = base::ReadFull(conn, header); r.err) {
    req.err = r.err;
    return req;
  }
  cipher.Decode(header);
  // Six bytes always make a header.
  const tlv::PacketHeader decoded = tlv::DecodeHeaderTypeLength(header).value;
  req.type = decoded.type;
  req.body_length = decoded.length;
  // Checked before the body is allocated: 65536 passes, 65537 is refused. The type and length are
  // already stored, so a test can still inspect them beside the error.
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
  // An absent element and an empty one both read as an empty string; element_count can help tell
  // them apart.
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
  std::vector<tlv::testutil::TlvElement> elements;
  // Presence decides, not value: a code of 0 is still sent.
  if (code) elements.push_back({tlv::TypeGARespCode, {*code}});
  if (errCode) elements.push_back({tlv::TypeGARespErrCode, tlv::testutil::U32Bytes(*errCode)});
  if (msg) elements.push_back({tlv::TypeGARespErrMsg, tlv::testutil::TextBytes(*msg)});
  return tlv::testutil::TlvPacket(tlv::TypeGAResp, elements);
}

void WriteEncrypted(base::Conn& conn, secure_connection::Cipher& cipher,
                    std::vector<uint8_t> bytes) {
  cipher.Encode(bytes);
  // A peer that went away shows in what the test checks next.
  (void)conn.Write(bytes);
}

GaNode::GaNode(std::string key, std::vector<uint8_t> response,
               std::function<void(base::TcpConn&)> then)
    : key_(std::move(key)),
      response_(std::move(response)),
      then_(std::move(then)),
      server_(base::testutil::LoopbackServer::Start(
          [this](base::TcpConn& conn) { Serve(conn); },
          base::testutil::LoopbackServer::Mode::kOneAtATime)) {}

void GaNode::Serve(base::TcpConn& conn) {
  auto [cipher, err] = secure_connection::NewCipher(key_);
  if (err) return;
  GaRequest req = ReadGaRequest(conn, *cipher);
  {
    // Recorded before the answer goes out, so a client that has its answer will find its request
    // in Requests(). Failed reads are recorded too, with err set.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
  }
  if (req.err) return;
  WriteEncrypted(conn, *cipher, response_);
  if (then_) then_(conn);
}

std::vector<GaRequest> GaNode::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

}  // namespace proxy::testutil
