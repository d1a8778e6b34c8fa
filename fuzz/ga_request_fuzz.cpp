// libFuzzer target: arbitrary client bytes through the node's side of the
// GA handshake, the request reader and decoder, and the answer encoder.
//
// The input is a client's byte stream. Besides "no crash, no sanitizer
// report" it checks properties a correct node side keeps:
//   - the reader consumes exactly 6 + the declared body length;
//   - a request that decodes holds views inside its body, and encoding its
//     texts again gives a request that decodes to the same texts;
//   - reading through the RC4 wrapper what a client encrypted gives the
//     same outcome as reading the plain bytes, whatever the read sizes;
//   - an answer built from any texts the request carried parses back to
//     the same code, error code and message.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/big_endian.h"
#include "base/buffer.h"
#include "base/testing/script_conn.h"
#include "fuzz/fuzz_support.h"
#include "secure_connection/cipher.h"
#include "secure_connection/secure_tcp.h"
#include "tlv/ga_codec.h"
#include "tlv/tlv.h"
#include "tlv/tlv_packet.h"

namespace {

using fuzz::kKey;
using fuzz::Require;

std::span<const uint8_t> Bytes(const base::Buffer& buffer) {
  return buffer.Bytes();
}

bool Inside(std::string_view view, std::span<const uint8_t> body) {
  const auto* p = reinterpret_cast<const uint8_t*>(view.data());
  return view.empty() || (p >= body.data() && p + view.size() <= body.data() + body.size());
}

struct Outcome {
  std::string err;
  std::string session, nexthops, dst;
  size_t unread = 0;
};

Outcome ReadRequest(base::Conn& conn, const base::testutil::ScriptConn& inner) {
  static std::vector<uint8_t> buf(tlv::TlvMaxPktLen);  // reused: clearing 8 KiB per run is costly
  Outcome out;
  auto [body, err] = tlv::ReadTlvBody(conn, tlv::AddrPackTagV2, buf);
  out.unread = inner.Unread().size();
  if (err) {
    out.err = err.Message();
    return out;
  }
  const auto [view, derr] = tlv::DecodeGARequest(body);
  if (derr) {
    out.err = derr.Message();
    return out;
  }
  Require(Inside(view.Session, body) && Inside(view.NexthopsVal, body) &&
          Inside(view.DstAddr, body));
  out.session = std::string(view.Session);
  out.nexthops = std::string(view.NexthopsVal);
  out.dst = std::string(view.DstAddr);
  return out;
}

void CheckPlain(std::span<const uint8_t> stream, const Outcome& got) {
  // Exactly one packet is taken from the stream, never a byte more: the
  // header alone when its type is wrong, else the header and the body.
  if (stream.size() >= 6) {
    const uint16_t type = base::LoadU16(stream.data());
    const uint32_t len = base::LoadU32(stream.data() + 2);
    if (type != tlv::AddrPackTagV2) {
      Require(got.unread == stream.size() - 6);
    } else if (len <= tlv::TlvMaxPktLen && stream.size() - 6 >= len) {
      Require(got.unread == stream.size() - 6 - len);
    }
  }
  if (!got.err.empty()) return;

  // The texts encode back to a request that decodes to the same texts.
  base::Buffer again;
  Require(!tlv::EncodeTlvPacket(again, tlv::AddrPackTagV2,
                                tlv::EncodeGARequest(got.session, got.nexthops, got.dst)));
  const auto [view, derr] = tlv::DecodeGARequest(Bytes(again).subspan(6));
  Require(!derr);
  Require(view.Session == got.session && view.NexthopsVal == got.nexthops &&
          view.DstAddr == got.dst);

  // An answer quoting what the client sent parses back whole.
  const uint32_t errCode = static_cast<uint32_t>(got.session.size() * 131 + got.dst.size());
  const tlv::GARespElements answer(static_cast<uint8_t>(got.nexthops.size()), errCode, got.dst);
  base::Buffer packet;
  Require(!tlv::EncodeTlvPacket(packet, tlv::TypeGAResp, answer.Pairs()));
  auto [map, err] = tlv::ParseTlvMessage(Bytes(packet).subspan(6));
  Require(!err);
  const tlv::GARespFields fields = tlv::DecodeGAResp(map);
  Require(fields.problem == tlv::GARespFields::Problem::kNone);
  Require(fields.code == static_cast<uint8_t>(got.nexthops.size()) && fields.errCode == errCode);
  Require(fields.errMsg && std::string_view(reinterpret_cast<const char*>(fields.errMsg->data()),
                                            fields.errMsg->size()) == got.dst);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> stream(data, size);

  base::testutil::ScriptConn plain(stream);
  plain.SetMaxRead(1 + size % 7);
  const Outcome want = ReadRequest(plain, plain);
  CheckPlain(stream, want);

  // The same bytes as a client with the key sends them.
  auto [client, err] = secure_connection::NewCipher(kKey);
  Require(!err);
  std::vector<uint8_t> encrypted(stream.begin(), stream.end());
  client->Encode(encrypted);
  base::testutil::ScriptConn inner(encrypted);
  inner.SetMaxRead(1 + size % 5);
  auto [node, err2] = secure_connection::NewCipher(kKey);
  Require(!err2);
  auto wrapped = secure_connection::NewWrapSecureTCPConn(inner, *node);
  const Outcome got = ReadRequest(wrapped, inner);
  Require(got.err == want.err && got.unread == want.unread && got.session == want.session &&
          got.nexthops == want.nexthops && got.dst == want.dst);
  return 0;
}
