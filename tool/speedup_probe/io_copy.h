// The HTTP exchange over an established tunnel (-ioCopy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/conn.h"

namespace speedup_probe {

// The request sent through the tunnel: "/" in HTTP/1.0, no header fields.
inline constexpr std::string_view kHttpRequest = "GET / HTTP/1.0\r\n\r\n";

// How much of an answer the response line shows. The rest is read and
// counted but not kept: a peer must not be able to make the probe hold, or
// log, more than this. Escaped, 16 MiB of binary bytes make a 64 MiB line.
inline constexpr size_t kKeptAnswerBytes = size_t{16} << 20;

// Sends the request, reads the answer to end of stream within one 10-second
// deadline and logs its time, length, rate and text: the whole answer when
// it is at most `keep` bytes, else its first `keep` bytes and the count of
// the others in the field omitted_bytes. Failures are only logged.
void ExchangeHttp(base::Conn& conn, size_t keep = kKeptAnswerBytes);

// Bytes per millisecond, or -1 when the time is not positive.
double TransRate(int64_t written, int64_t responseTimeMs);

}  // namespace speedup_probe
