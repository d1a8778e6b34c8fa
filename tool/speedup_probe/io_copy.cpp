#include "tool/speedup_probe/io_copy.h"

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/log.h"

namespace speedup_probe {

double TransRate(int64_t written, int64_t responseTimeMs) {
  if (responseTimeMs <= 0) return -1;
  return static_cast<double>(written) / static_cast<double>(responseTimeMs);
}

void ExchangeHttp(base::Conn& conn) {
  // A deadline that cannot be set leaves the exchange to the peer; the
  // exchange goes on either way.
  (void)conn.SetDeadline(base::Now() + std::chrono::seconds(10));

  if (base::IoResult sent = base::WriteString(conn, kHttpRequest); sent.err) {
    base::log::Errorf("Fprintf err:%v", sent.err);
    return;
  }
  const int64_t start = base::MonotonicMillis();

  // Room for the message prefix up front, so the log message can be built
  // in place: the answer is then held once, plus the line built from it.
  static constexpr std::string_view kPrefix = "response:";
  std::string str(kPrefix);
  base::IoResult received = base::ReadAll(conn, str);
  if (received.err) {
    base::log::Errorf("read err:%v", received.err);
    return;
  }
  const int64_t end = base::MonotonicMillis();
  const int64_t responseTime = end - start;
  const auto written = static_cast<int64_t>(received.n);

  base::log::Infof("response time:%v, len:%v, transRate:%v", responseTime, written,
                   TransRate(written, responseTime));
  base::log::Write(base::log::Level::kInfo, str);
}

}  // namespace speedup_probe
