// bench_plain_reader: the reference for the probe's -ioCopy exchange. It
// dials the same three-hop path through the same dialer, sends the same
// request and reads the answer to end of stream, without the probe's
// logging. With -keep it appends the answer to one growing string, the
// ordinary way to hold it; without, it reads into one fixed buffer and
// keeps only the count, the floor for memory.
//
//   SPEEDUP_HANDSHAKE_KEY=... bench_plain_reader -on A -off B -l2pop C [-keep]
//                                               [-seconds N]
//
// With -seconds it stops reading after N seconds, as the probe's deadline
// does, and counts that as the end (for answers that never end). Prints
// one line: bytes, milliseconds from after the request to the end, MiB per
// second.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "L1_proxy/pkg/proxy/handshake_key.h"
#include "L1_proxy/pkg/proxy/proxy_path.h"
#include "base/context.h"
#include "base/flags.h"
#include "base/format.h"

int main(int argc, char** argv) {
  base::FlagSet flags(argv[0]);
  std::string* on = flags.String("on", "", "entry node address");
  std::string* off = flags.String("off", "", "exit node address");
  std::string* l2pop = flags.String("l2pop", "", "target address");
  bool* keep = flags.Bool("keep", false, "hold the whole answer in memory");
  int64_t* seconds = flags.Int64("seconds", 60, "read for at most this many seconds");
  base::ParseOrExit(flags, argc, argv);

  if (base::Error err = proxy::LoadHandshakeKey()) {
    base::Printf("plain_reader: %v\n", err);
    return 2;
  }
  proxy::DialPath path;
  path.ConnId = "connId";
  path.FwdIf = "fwdif";
  path.PathNodes = {
      {"SpeedUpOn", "tlv", *on, ""}, {"SpeedUpOff", "tlv", *off, ""}, {"App", "tlv", *l2pop, ""}};
  auto [conn, err] = path.GetConn(base::Context::Background(), "tcp", *l2pop);
  if (err) {
    base::Printf("plain_reader dial failed: %v\n", err);
    return 1;
  }
  if (base::Error derr = conn->SetDeadline(base::Now() + std::chrono::seconds(*seconds))) {
    base::Printf("plain_reader deadline failed: %v\n", derr);
    return 1;
  }
  if (base::IoResult sent = base::WriteString(*conn, "GET / HTTP/1.0\r\n\r\n"); sent.err) {
    base::Printf("plain_reader write failed: %v\n", sent.err);
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> chunk(64 * 1024);
  std::string answer;
  size_t total = 0;
  base::Error readErr;
  for (;;) {
    const base::IoResult r = conn->Read(chunk);
    if (r.err) {
      if (!r.err.Is(base::ErrEOF) && !r.err.Is(base::ErrDeadlineExceeded)) readErr = r.err;
      break;
    }
    total += r.n;
    if (*keep) answer.append(reinterpret_cast<const char*>(chunk.data()), r.n);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  (void)conn->Close();  // done with it; the figures below are what counts
  if (readErr) {
    base::Printf("plain_reader read failed after %d bytes: %v\n", total, readErr);
    return 1;
  }
  base::Printf("plain_reader keep=%v bytes=%d held=%d ms=%.3f mib_per_s=%.1f\n", *keep, total,
               answer.size(), elapsed.count() * 1000,
               static_cast<double>(total) / (1024.0 * 1024.0) / elapsed.count());
  return 0;
}
