#include "tool/speedup_probe/probe.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "L1_proxy/pkg/proxy/handshake_key.h"
#include "L1_proxy/pkg/proxy/proxy_path.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error_text.h"
#include "base/fd_output.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "base/stop.h"
#include "tool/speedup_probe/interrupt.h"
#include "tool/speedup_probe/io_copy.h"
#include "tool/speedup_probe/output.h"

namespace speedup_probe {
namespace {

// The C library's own starting threshold for mapping a block by itself.
constexpr int kLargeBlock = 128 * 1024;

proxy::DialPath BuildPath(const std::string& speedupOn, const std::string& speedupOff,
                          const std::string& l2pop) {
  proxy::DialPath dialPath;
  dialPath.ConnId = "connId";
  dialPath.Flag = 0;
  dialPath.FwdIf = "fwdif";
  dialPath.PathNodes = {
      proxy::DialPathNode{"SpeedUpOn", "tlv", speedupOn, ""},
      proxy::DialPathNode{"SpeedUpOff", "tlv", speedupOff, ""},
      proxy::DialPathNode{"App", "tlv", l2pop, ""},
  };
  return dialPath;
}

// Closes the probe's connection on every way out, after its log lines. The
// probe is done with the connection; a failed close changes nothing of it.
struct CloseAtEnd {
  base::Conn& conn;
  ~CloseAtEnd() { (void)conn.Close(); }
};

}  // namespace

int64_t TestSpeedupLink(const std::string& speedupOn, const std::string& speedupOff,
                        const std::string& l2pop, bool ioCopy) {
  proxy::DialPath dialPath = BuildPath(speedupOn, speedupOff, l2pop);
  const proxy::Proxy testProxy;

  // The cost covers the dialer's own log line, written before it returns:
  // an operator reads a slow log in the dial times, as in the log's gaps.
  const int64_t start = base::MonotonicNanos();
  proxy::DialResult dial = testProxy.DialTcpWithOnePath(base::Context::Background(), "vorrel", 0,
                                                        std::move(dialPath), l2pop);
  const int64_t dialCost = (base::MonotonicNanos() - start) / 1000000;

  if (dial.err) {
    base::log::Errorf("DialTcpWithOnePath failed: %v", dial.err);
    return -1;
  }
  CloseAtEnd closer{*dial.conn};

  base::log::Infof("tcp %v=>%v=>%v, cost:%v, dialResp: %+v", speedupOn, speedupOff, l2pop, dialCost,
                   dial.resp);
  if (ioCopy) ExchangeHttp(*dial.conn);
  return dialCost;
}

std::tuple<double, double, double, double> calculateStats(std::span<const int64_t> dialCosts) {
  if (dialCosts.empty()) return {0, 0, 0, 0};
  auto min = static_cast<double>(dialCosts.front());
  double max = min;
  int64_t total = 0;
  for (int64_t cost : dialCosts) {
    const auto value = static_cast<double>(cost);
    if (value < min) min = value;
    if (value > max) max = value;
    total += cost;
  }
  const auto count = static_cast<double>(dialCosts.size());
  const double avg = static_cast<double>(total) / count;
  double sumSquares = 0;
  for (int64_t cost : dialCosts) {
    const double diff = static_cast<double>(cost) - avg;
    sumSquares += diff * diff;
  }
  return {min, max, avg, std::sqrt(sumSquares / count)};
}

ProbeRun RunProbes(uint64_t totalProbes, const std::function<int64_t()>& probe) {
  ProbeRun run;
  while (run.probesSent < totalProbes && !base::StopRequested()) {
    // Room for the probe's cost is made before it runs, so that no probe
    // logs a result the report could not count.
    if (run.dialCosts.size() == run.dialCosts.capacity()) {
      try {
        run.dialCosts.reserve(std::max<size_t>(16, 2 * run.dialCosts.capacity()));
      } catch (const std::bad_alloc&) {
        run.outOfMemory = true;
        break;
      }
    }
    const int64_t cost = probe();
    // A probe that the interrupt overtook before its last line is
    // abandoned: how it ended says something about the interrupt, not
    // about the path, so it counts neither way. One whose last line went
    // out had finished, even if the stop came before it returned.
    if (base::StopRequested() && !LastLineBeforeStop()) break;
    if (cost >= 0) run.dialCosts.push_back(cost);  // within the room made above
    ++run.probesSent;
  }
  return run;
}

uint64_t TotalProbes(int64_t t) {
  return t < 0 ? 0 : static_cast<uint64_t>(t) + 1;
}

void PrintReport(std::string_view l2pop, uint64_t totalProbes, std::span<const int64_t> dialCosts,
                 const std::function<void(std::string_view)>& writeLine) {
  const uint64_t successful = dialCosts.size();
  writeLine(base::Sprintf("\nTCP dial statistics for %s:\n", l2pop));
  writeLine(base::Sprintf("    %d probes sent.\n", totalProbes));
  writeLine(base::Sprintf("    %d successful, %d failed.\n", successful, totalProbes - successful));
  if (dialCosts.empty()) return;
  const auto [min, max, avg, stddev] = calculateStats(dialCosts);
  writeLine("    Approximate dial times in milli-seconds:\n");
  writeLine(base::Sprintf(
      "        Minimum = %.3fms, Maximum = %.3fms, Average = %.3fms, StdDev = %.3fms\n", min, max,
      avg, stddev));
}

ProbeOptions RegisterOptions(base::FlagSet& flags) {
  ProbeOptions options;
  options.pSpeedupOn = flags.String("on", kDefaultSpeedupOn, "speed up on");
  options.pSpeedupOff = flags.String("off", kDefaultSpeedupOff, "speed up off");
  options.pServer = flags.String("l2pop", kDefaultServer, "l2pop server");
  options.pCount = flags.Int64("t", 1, "repeat count");
  options.pIoCopy = flags.Bool("ioCopy", false, "ioCopy content");
  return options;
}

int Main(int argc, char** argv) {
  // An -ioCopy answer of megabytes comes and goes with each probe. The C
  // library's moving threshold would keep the first one's memory in the
  // heap, where the next answers fragment it: under an address-space limit
  // the same answer then fits the first probe and no later one. Large
  // blocks are mapped on their own and given back whole instead.
  (void)mallopt(M_MMAP_THRESHOLD, kLargeBlock);

  base::FlagSet flags(argc > 0 ? argv[0] : "speedup_probe");
  const auto [pSpeedupOn, pSpeedupOff, pServer, pCount, pIoCopy] = RegisterOptions(flags);
  base::ParseOrExit(flags, argc, argv);

  // The key is the one setting besides the command line. One that cannot
  // serve (unset, empty) is no reason to stop: every handshake then reports
  // the cipher's error and the run still reports.
  (void)proxy::LoadHandshakeKey();

  // A log that stalls or whose reader has gone must neither hold the stop
  // nor end the run: its lines give way at the stop (a line cut off there
  // is not finished later), the report does not.
  auto stderr_output = std::make_shared<base::StoppableOutput>(2);
  base::log::SetOutput(SilentAfterStop(
      base::log::DefaultOutput(),
      [stderr_output](std::string_view line) { return stderr_output->Write(line); }));
  CatchInterrupts();
  IgnoreBrokenPipes();

  PrintOut(base::Sprintf("ioCopy %v\n", *pIoCopy));

  const ProbeRun run = RunProbes(TotalProbes(*pCount), [&] {
    return TestSpeedupLink(*pSpeedupOn, *pSpeedupOff, *pServer, *pIoCopy);
  });
  if (run.outOfMemory) {
    try {
      base::log::Errorf("the run ends after %v probes: no memory left for more dial times",
                        run.probesSent);
    } catch (const std::bad_alloc&) {
      // The report matters more than the line; its status tells as much.
    }
  }

  PrintReport(ReportText(*pServer, StdoutIsTerminal()), run.probesSent, run.dialCosts, PrintOut);
  if (const int sig = InterruptSignal(); sig != 0) EndAsKilledBy(sig);
  if (const int err = StdoutError(); err != 0) {
    base::log::Errorf("the report did not reach standard output: %v", base::ErrnoText(err));
    return 1;
  }
  return run.outOfMemory ? 1 : 0;
}

}  // namespace speedup_probe
