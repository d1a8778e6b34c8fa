// Pieces shared by the load generators of bench/node_compare.py: the GA
// opening a client sends (a fresh session id per connection, with no key
// schedule or cipher copy per connection), non-blocking sockets bound to a
// chosen loopback source, and the figures they print.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// What a client speaks to a relay: for a node, a GA request naming `dst`
// as the only hop, then the application's bytes; for a plain relay
// (haproxy, socat), the application's bytes at once.
class GaOpening {
 public:
  // A plain opening: no handshake.
  GaOpening() = default;
  // A handshake under `key` for `dst` (host:port). Empty when the key is
  // unusable.
  static std::optional<GaOpening> ForDestination(std::string_view key, std::string_view dst);

  // A handshake naming `dst` under the key in SPEEDUP_HANDSHAKE_KEY, or a
  // plain opening when `dst` is empty. Empty when a handshake is asked for
  // and the key is missing or unusable.
  static std::optional<GaOpening> FromEnvironment(std::string_view dst);

  bool handshake() const { return !plain_.empty(); }

  // The transformed request for the next connection. Each carries a session
  // id of its own, so a node that limits or remembers ids sees a stream of
  // distinct clients, as it would from real probes.
  std::span<const uint8_t> NextRequest();

  // The transformed success answer, as a node sends it: every connection's
  // answer starts the answer keystream afresh, so the bytes never change.
  std::span<const uint8_t> ExpectedAnswer() const { return answer_; }

 private:
  std::vector<uint8_t> plain_;      // the request, its session id rewritten per connection
  std::vector<uint8_t> keystream_;  // the opening keystream, as long as the request
  std::vector<uint8_t> out_;
  std::vector<uint8_t> answer_;
  size_t counter_offset_ = 0;  // where the session id's last 12 hexadecimal digits lie
  uint64_t counter_ = 0;
};

// Comma-separated IPv4 addresses (no ports); nothing when any is not one.
std::optional<std::vector<in_addr>> ParseSources(std::string_view text);

// A non-blocking TCP socket, bound to `source` (port chosen by the system)
// when it is given, with its connect to `dst` started. Returns the socket,
// or -1 with errno set.
int StartConnect(const sockaddr_in& dst, const in_addr* source);

// How opening a relay, or a later exchange through it, went.
enum class Outcome { kOk, kConnectFailed, kRefused, kClosed, kTimedOut };
const char* OutcomeName(Outcome outcome);

// Bytes within a deadline (monotonic nanoseconds) on a non-blocking socket.
Outcome SendWithin(int fd, std::span<const uint8_t> bytes, int64_t deadline_ns);
Outcome ReceiveWithin(int fd, std::span<uint8_t> bytes, int64_t deadline_ns);

struct Opened {
  Outcome outcome = Outcome::kConnectFailed;
  int fd = -1;  // the connected non-blocking socket on kOk, else -1
};

// Connects to `relay` (from `source` when given) and, when `opening` has a
// handshake, sends the request and checks the answer, all before the
// deadline.
Opened OpenThrough(const sockaddr_in& relay, const in_addr* source, GaOpening& opening,
                   int64_t deadline_ns);

// Monotonic nanoseconds.
int64_t NowNs();

// The value at quantile q (0..1) of `values`, which it sorts; 0 when empty.
int64_t Quantile(std::vector<int64_t>& values, double q);

// User + system CPU of this process so far, in microseconds.
int64_t OwnCpuUs();

}  // namespace bench
