// The GA exchange as the dialer runs it: both packets through the RC4
// wrapper, checked against a node side holding the same key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/bytes.h"
#include "base/testing/script_conn.h"
#include "secure_connection/cipher.h"
#include "secure_connection/secure_tcp.h"
#include "tlv/testing/tlv_bytes.h"
#include "tlv/tlv_ga.h"
#include "tlv/tlv_packet.h"

namespace proxy {
namespace {

using base::testutil::Bytes;
using base::testutil::Concat;
using base::testutil::Text;
using tlv::testutil::TlvHeader;

constexpr std::string_view kKey = "k3y-shared-with-nodes!";

// Dialer and node each need a cipher of their own. They start at the same keystream position, and
// each moves on only with the bytes it handles itself.
std::unique_ptr<secure_connection::Cipher> MustCipher() {
  auto [cipher, err] = secure_connection::NewCipher(kKey);
  EXPECT_FALSE(err);
  return std::move(cipher);
}

// Writes a request through the wrapper, undoes the transform with the node's cipher, and parses
// the result as an ordinary packet.
TEST(GAHandshake, RequestDecryptsToThePacketTheNodeParses) {
  base::testutil::ScriptConn wire;
  auto cipher = MustCipher();
  auto conn = secure_connection::NewWrapSecureTCPConn(wire, *cipher);
  tlv::GAReq req;
  req.Session = "6f1c2a9e-0b7d-4c55-9a0e-3d2f1b8c7e64";
  req.NexthopsVal = "0;192.0.2.7:8443;198.51.100.9:80";
  req.DstAddr = "198.51.100.9:80";
  const base::IoResult r = req.Write(conn);
  ASSERT_FALSE(r.err);
  // The request must leave in a single write, which also lets the test take that write as the
  // whole packet.
  ASSERT_EQ(wire.WriteCalls().size(), 1u);

  std::vector<uint8_t> packet = Bytes(wire.WriteCalls()[0]);
  // The 24 is 6 bytes of packet header plus 6 for each of the three elements.
  EXPECT_EQ(packet.size(), 24 + req.Session.size() + req.NexthopsVal.size() + req.DstAddr.size());
  // An untransformed packet would start with its type, 0 and 25.
  EXPECT_NE(std::vector<uint8_t>(packet.begin(), packet.begin() + 2),
            (std::vector<uint8_t>{0, 25}));
  auto node = MustCipher();
  node->Decode(packet);

  base::testutil::ScriptConn plain(packet);
  std::vector<uint8_t> buf(tlv::TlvMaxPktLen);
  auto [map, err] = tlv::ReadTlvPacket(plain, tlv::AddrPackTagV2, buf);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(Text(*map.Find(tlv::AddrSessionId)), req.Session);
  EXPECT_EQ(Text(*map.Find(tlv::AddrNexthop)), req.NexthopsVal);
  EXPECT_EQ(Text(*map.Find(tlv::AddrDomain)), req.DstAddr);
}

// The response is transformed from the node's first keystream byte; what
// the node sends after it is plain and must stay unread in the connection.
TEST(GAHandshake, ResponseEncryptedByTheNodeReadsBackThroughTheWrapper) {
  // The body length is the sum of three elements: 6 + 1 for the result code, 6 + 4 for the error
  // code and 6 + 11 for the text make 34.
  std::vector<uint8_t> response = Concat({TlvHeader(tlv::TypeGAResp, 34),
                                          TlvHeader(tlv::TypeGARespCode, 1),
                                          {1},
                                          TlvHeader(tlv::TypeGARespErrCode, 4),
                                          {0, 0, 0, 5},
                                          TlvHeader(tlv::TypeGARespErrMsg, 11),
                                          Bytes("blacklisted")});
  auto node = MustCipher();
  // Encoded before the plain bytes are joined on, so the keystream covers the answer alone.
  node->Encode(response);
  const std::vector<uint8_t> after = Bytes("HTTP/1.0 200 OK\r\n");

  base::testutil::ScriptConn wire;
  wire.AddData(Concat({response, after}));
  // Reads of at most 5 bytes split even the 6-byte header.
  wire.SetMaxRead(5);
  auto cipher = MustCipher();
  auto conn = secure_connection::NewWrapSecureTCPConn(wire, *cipher);

  // The request is sent first to show that writing leaves the reading keystream at its start;
  // otherwise the reply would decode to garbage.
  tlv::GAReq req{"sid", "d:1", "0;", 0, {}};
  ASSERT_FALSE(req.Write(conn).err);  // moves enc only
  tlv::GAResp resp;
  ASSERT_FALSE(resp.Read(conn));
  EXPECT_EQ(resp.Code, 1);
  EXPECT_EQ(resp.ErrCode, tlv::TLVReplyErrBlacklist);
  EXPECT_EQ(resp.ErrMsg, "blacklisted");
  EXPECT_EQ(resp.CheckReply().Message(), "blacklisted-code:1-5");
  EXPECT_EQ(Bytes(wire.Unread()), after);
}

}  // namespace
}  // namespace proxy
