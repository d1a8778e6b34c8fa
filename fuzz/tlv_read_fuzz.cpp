// libFuzzer target: arbitrary peer bytes through the TLV body parser, the
// packet reader and the GA response decoder.
//
// The input is the peer's byte stream. Besides "no crash, no sanitizer
// report" it checks properties a correct reader keeps:
//   - a body that parses re-encodes to a body that parses to the same map;
//   - the reader consumes exactly 6 + the declared body length;
//   - reading through the RC4 wrapper what a node encrypted gives the same
//     outcome as reading the plain bytes, whatever the read sizes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/big_endian.h"
#include "base/testing/script_conn.h"
#include "fuzz/fuzz_support.h"
#include "tlv/tlv.h"
#include "tlv/tlv_ga.h"
#include "tlv/tlv_packet.h"

namespace {

using fuzz::Require;

void CheckParse(std::span<const uint8_t> body) {
  auto [map, err] = tlv::ParseTlvMessage(body);
  if (err) return;
  std::vector<tlv::KvPair> pairs;
  for (const auto& [tag, value] : map) {
    Require(value.data() >= body.data() &&
            value.data() + value.size() <= body.data() + body.size());
    pairs.push_back({tag, static_cast<int64_t>(value.size()), value});
  }
  base::testutil::ScriptConn sink;
  const base::IoResult w = tlv::SendTlvPacket(sink, 1, pairs);
  Require(!w.err);
  const std::string& packet = sink.Written();
  auto [again, err2] = tlv::ParseTlvMessage(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(packet.data()), packet.size())
          .subspan(6));
  Require(!err2 && again.size() == map.size());
  for (const auto& [tag, value] : map) {
    const auto* v = again.Find(tag);
    Require(v != nullptr && std::equal(v->begin(), v->end(), value.begin(), value.end()));
  }
}

struct Outcome {
  std::string err;
  tlv::GAResp resp;
  size_t unread = 0;
};

Outcome ReadResponse(base::Conn& conn, const base::testutil::ScriptConn& inner) {
  Outcome out;
  out.err = out.resp.Read(conn).Message();
  out.unread = inner.Unread().size();
  return out;
}

void CheckReader(std::span<const uint8_t> stream) {
  static std::vector<uint8_t> buf(tlv::TlvMaxPktLen);  // reused: clearing 8 KiB per run is costly
  base::testutil::ScriptConn conn(stream);
  conn.SetMaxRead(1 + stream.size() % 7);
  auto [map, err] = tlv::ReadTlvPacket(conn, tlv::TypeGAResp, buf);
  if (!err) {
    const uint32_t len = base::LoadU32(stream.data() + 2);
    Require(conn.Unread().size() == stream.size() - 6 - len);
  }
}

void CheckWrappedResponse(std::span<const uint8_t> stream) {
  base::testutil::ScriptConn plain(stream);
  const Outcome want = ReadResponse(plain, plain);
  if (want.err.empty()) (void)want.resp.CheckReply();

  fuzz::EncryptedStream encrypted(stream, 1 + stream.size() % 5);
  const Outcome got = ReadResponse(encrypted.conn(), encrypted.inner());

  Require(got.err == want.err && got.unread == want.unread && got.resp.Code == want.resp.Code &&
          got.resp.ErrCode == want.resp.ErrCode && got.resp.ErrMsg == want.resp.ErrMsg);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  CheckParse(input);
  CheckReader(input);
  CheckWrappedResponse(input);
  return 0;
}
