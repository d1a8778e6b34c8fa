// The HTTP exchange over an established tunnel (-ioCopy).
#pragma once

#include <cstdint>

#include "base/conn.h"

namespace speedup_probe {

// The request sent through the tunnel: "/" in HTTP/1.0, no header fields.
inline constexpr std::string_view kHttpRequest = "GET / HTTP/1.0\r\n\r\n";

// Sends the request, reads the answer to end of stream within one 10-second
// deadline and logs its time, length, rate and text. Failures are only
// logged.
void ExchangeHttp(base::Conn& conn);

// Bytes per millisecond, or -1 when the time is not positive.
double TransRate(int64_t written, int64_t responseTimeMs);

}  // namespace speedup_probe
