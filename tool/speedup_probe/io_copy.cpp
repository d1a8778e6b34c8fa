#include "tool/speedup_probe/io_copy.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"

namespace speedup_probe {

double TransRate(int64_t written, int64_t responseTimeMs) {
  if (responseTimeMs <= 0) return -1;
  return static_cast<double>(written) / static_cast<double>(responseTimeMs);
}

void ExchangeHttp(base::Conn& conn, size_t keep) {
  // A deadline that cannot be set leaves the exchange to the peer; the
  // exchange goes on either way.
  (void)conn.SetDeadline(base::Now() + std::chrono::seconds(10));

  if (base::IoResult sent = base::WriteString(conn, kHttpRequest); sent.err) {
    base::log::Errorf("Fprintf err:%v", sent.err);
    return;
  }
  const int64_t start = base::MonotonicMillis();

  // The answer lands after the message's prefix, and the logger builds the
  // line in that same buffer: the answer is never held twice. The buffer
  // grows with the answer, and the room for the line is made once the
  // answer is in, before anything about it is logged: memory that cannot
  // be had ends the exchange like a failed read, and the run goes on.
  static constexpr std::string_view kPrefix = "response:";
  static constexpr std::string_view kOmittedKey = "omitted_bytes";
  std::string message(kPrefix);
  const base::IoResult received = base::ReadAll(conn, message, keep);
  if (received.err) {
    base::log::Errorf("read err:%v", received.err);
    return;
  }
  const int64_t end = base::MonotonicMillis();
  const int64_t responseTime = end - start;
  const auto written = static_cast<int64_t>(received.n);
  const size_t omitted = received.n - (message.size() - kPrefix.size());

  // A field, not text in the message: no answer byte can imitate it.
  std::vector<base::log::Field> fields;
  if (omitted > 0) fields.push_back({std::string(kOmittedKey), std::to_string(omitted)});
  if (base::Error err = base::log::ReserveLongLine(message, fields)) {
    base::log::Errorf("read err:%v", err);
    return;
  }
  base::log::Infof("response time:%v, len:%v, transRate:%v", responseTime, written,
                   TransRate(written, responseTime));
  // The room is made: only an output swapped meanwhile could still want
  // more, and then the line is what is lost.
  (void)base::log::WriteLong(base::log::Level::kInfo, std::move(message), std::move(fields));
}

}  // namespace speedup_probe
