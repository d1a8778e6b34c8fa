// CPU cost of one GA handshake as the dialer runs it, and RC4 throughput.
//
// Each figure has a reference measured in the same run, so the printed
// ratios compare like with like on whatever machine runs this:
//   handshake        vs  the RC4 key schedule alone (NewCipher), its fixed cost;
//   dialer handshake vs  wrapper handshake: the dialer's byte-fed machine
//                        (DialPathNode::Connect) against a dial's same work
//                        through the RC4 wrapper and the blocking reader;
//   RC4 over N bytes vs  memcpy of the same N bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "L1_proxy/pkg/ctrl/connect_server.h"
#include "L1_proxy/pkg/proxy/handshake_key.h"
#include "L1_proxy/pkg/proxy/proxy_path.h"
#include "base/buffer.h"
#include "base/conn.h"
#include "base/format.h"
#include "bench/ratio_reporter.h"
#include "secure_connection/cipher.h"
#include "secure_connection/secure_tcp.h"
#include "tlv/ga_codec.h"
#include "tlv/tlv_ga.h"
#include "tlv/tlv_packet.h"

namespace {

constexpr std::string_view kKey = "bench-key-22-chars-abc";

// A connection over memory: reads hand out a fixed stream, writes are
// counted and dropped. Rewind() starts the stream again.
class MemoryConn final : public base::Conn {
 public:
  explicit MemoryConn(std::vector<uint8_t> input) : input_(std::move(input)) {}
  void Rewind() { pos_ = 0; }
  size_t written() const { return written_; }

  base::IoResult Read(std::span<uint8_t> b) override {
    if (pos_ == input_.size()) return {0, base::ErrEOF};
    const size_t n = std::min(b.size(), input_.size() - pos_);
    std::memcpy(b.data(), input_.data() + pos_, n);
    pos_ += n;
    return {n, base::Error()};
  }
  base::IoResult Write(std::span<const uint8_t> b) override {
    written_ += b.size();
    return {b.size(), base::Error()};
  }
  base::Error Close() override { return base::Error(); }
  base::Error CloseWrite() override { return base::Error(); }
  base::Error CloseRead() override { return base::Error(); }
  base::Error CloseReset() override { return base::Error(); }
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  base::Error SetDeadline(base::Time) override { return base::Error(); }
  base::Error SetReadDeadline(base::Time) override { return base::Error(); }
  base::Error SetWriteDeadline(base::Time) override { return base::Error(); }

 private:
  std::vector<uint8_t> input_;
  size_t pos_ = 0;
  size_t written_ = 0;
};

// The ok response as a node sends it: transformed from its first keystream byte.
std::vector<uint8_t> NodeOkResponse() {
  base::Buffer packet;
  const tlv::GARespElements ok(tlv::TLVReplyOk, tlv::TLVReplyNoErr, "");
  if (tlv::EncodeTlvPacket(packet, tlv::TypeGAResp, ok.Pairs())) std::abort();
  std::vector<uint8_t> r(packet.Bytes().begin(), packet.Bytes().end());
  auto [node, err] = secure_connection::NewCipher(kKey);
  node->Encode(r);
  return r;
}

void BM_Handshake(benchmark::State& state) {
  MemoryConn wire(NodeOkResponse());
  tlv::GAReq req;
  req.Session = "6f1c2a9e-0b7d-4c55-9a0e-3d2f1b8c7e64";
  req.NexthopsVal = "0;192.0.2.7:8443;198.51.100.9:80";
  req.DstAddr = "198.51.100.9:80";
  for (auto _ : state) {
    wire.Rewind();
    auto [cipher, err] = secure_connection::NewCipher(kKey);
    auto conn = secure_connection::NewWrapSecureTCPConn(wire, *cipher);
    const base::IoResult w = req.Write(conn);
    tlv::GAResp resp;
    const base::Error rerr = resp.Read(conn);
    const base::Error verdict = resp.CheckReply();
    if (err || w.err || rerr || verdict) {
      state.SkipWithError("handshake failed");
      break;
    }
    benchmark::DoNotOptimize(resp.Code);
  }
  benchmark::DoNotOptimize(wire.written());
}
BENCHMARK(BM_Handshake);

constexpr std::string_view kSession = "6f1c2a9e-0b7d-4c55-9a0e-3d2f1b8c7e64";
constexpr std::string_view kNexthops = "192.0.2.7:8443;198.51.100.9:80";
constexpr std::string_view kDst = "198.51.100.9:80";

// Everything a dial's handshake does, the request built afresh and the
// verdict included, through the wrapper and the blocking reader.
void BM_WrapperHandshake(benchmark::State& state) {
  MemoryConn wire(NodeOkResponse());
  const base::Context ctx = ctrl::WithSessionId(base::Context::Background(), std::string(kSession));
  for (auto _ : state) {
    wire.Rewind();
    tlv::GAReq req;
    req.Session = *ctrl::SessionIdFrom(ctx);
    req.DstAddr = std::string(kDst);
    req.NexthopsVal = base::Sprintf("0;%s", kNexthops);
    auto [cipher, err] = secure_connection::NewCipher(kKey);
    auto conn = secure_connection::NewWrapSecureTCPConn(wire, *cipher);
    const base::IoResult w = req.Write(conn);
    tlv::GAResp resp;
    resp.Session = req.Session;
    const base::Error rerr = resp.Read(conn);
    if (err || w.err || rerr || resp.ErrCode == tlv::TLVReplyErrBlacklist || resp.CheckReply()) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  benchmark::DoNotOptimize(wire.written());
}
BENCHMARK(BM_WrapperHandshake);

void BM_DialerHandshake(benchmark::State& state) {
  MemoryConn wire(NodeOkResponse());
  proxy::SetHandshakeKey(std::string(kKey));
  const base::Context ctx = ctrl::WithSessionId(base::Context::Background(), std::string(kSession));
  const proxy::DialPathNode node;
  for (auto _ : state) {
    wire.Rewind();
    if (node.Connect(ctx, wire, "tcp", kNexthops, kDst)) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  benchmark::DoNotOptimize(wire.written());
}
BENCHMARK(BM_DialerHandshake);

void BM_KeySchedule(benchmark::State& state) {
  for (auto _ : state) {
    auto cipher = secure_connection::NewCipher(kKey);
    benchmark::DoNotOptimize(cipher.value);
  }
}
BENCHMARK(BM_KeySchedule);

void BM_Rc4(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  auto [cipher, err] = secure_connection::NewCipher(kKey);
  for (auto _ : state) {
    cipher->Encode(data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Rc4)->Arg(64)->Arg(1024)->Arg(8192);

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> src(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(1024)->Arg(8192);

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> ratios = {
      {"BM_Handshake", "BM_KeySchedule"}, {"BM_DialerHandshake", "BM_WrapperHandshake"}};
  for (const char* n : {"64", "1024", "8192"}) {
    ratios.emplace_back(std::string("BM_Rc4/") + n, std::string("BM_Memcpy/") + n);
  }
  return bench::RunWithRatios(argc, argv, ratios);
}
