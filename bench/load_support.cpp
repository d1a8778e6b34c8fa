/*
 * Opens connections through a relay, exchanges bytes on them and turns timings into figures. A
 * GaOpening does its cipher work once, when built; OpenThrough then starts a connect, waits for
 * it, sends the next request and compares the answer byte for byte. Sends and reads are tried
 * first and poll only when the socket would block, against one absolute deadline that all steps of
 * an opening share. NextRequest changes the opening and reuses its output buffer, so a returned
 * span holds only until the next call.
 */
#include "bench/load_support.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "base/uuid.h"
#include "bench/ga_wire.h"

namespace bench {

std::optional<GaOpening> GaOpening::ForDestination(std::string_view key, std::string_view dst) {
  // A random id whose last 12 digits then count connections: unique within
  // the run and across runs, in the UUID form a node insists on.
  const std::string session = base::NewUUIDv4();
  GaOpening opening;
  opening.plain_ = GaRequestPacket(session, "0;" + std::string(dst), dst);
  // XOR with zeros leaves the bare keystream. It fits every request because the length never
  // changes and each connection starts the keystream afresh.
  opening.keystream_ = TransformOpening(key, std::vector<uint8_t>(opening.plain_.size(), 0));
  opening.answer_ = TransformOpening(key, GaOkResponsePacket());
  if (opening.keystream_.empty() || opening.answer_.empty()) return std::nullopt;
  const auto at =
      std::search(opening.plain_.begin(), opening.plain_.end(), session.begin(), session.end());
  if (at == opening.plain_.end()) return std::nullopt;
  // With the 36-character id at byte 50, the counter lies at 50 + 36 - 12 = 74, just past the id's
  // last hyphen.
  opening.counter_offset_ = static_cast<size_t>(at - opening.plain_.begin()) + session.size() - 12;
  opening.out_.resize(opening.plain_.size());
  return opening;
}

std::optional<GaOpening> GaOpening::FromEnvironment(std::string_view dst) {
  if (dst.empty()) return GaOpening();
  const char* key = std::getenv("SPEEDUP_HANDSHAKE_KEY");
  return ForDestination(key != nullptr ? key : "", dst);
}

std::span<const uint8_t> GaOpening::NextRequest() {
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t n = ++counter_;
  // Writes from the last digit back, four bits at a time, and fills all 12 places, so nothing of
  // the previous id remains: counter 26 gives 00000000001a.
  for (size_t i = 12; i-- > 0; n >>= 4) plain_[counter_offset_ + i] = kHex[n & 0xF];
  for (size_t i = 0; i < plain_.size(); ++i) out_[i] = plain_[i] ^ keystream_[i];
  return out_;
}

std::optional<std::vector<in_addr>> ParseSources(std::string_view text) {
  std::vector<in_addr> sources;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    // The copy supplies the terminating null inet_pton needs. Without a comma, substr takes the
    // whole rest.
    const std::string one(text.substr(0, comma));
    in_addr addr{};
    if (inet_pton(AF_INET, one.c_str(), &addr) != 1) return std::nullopt;
    sources.push_back(addr);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  if (sources.empty()) return std::nullopt;
  return sources;
}

int StartConnect(const sockaddr_in& dst, const in_addr* source) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source != nullptr) {
    // The port is then picked at connect, among those free towards this
    // destination; picked at bind it would be searched among all ports of
    // the address, which takes the better part of a millisecond once
    // thousands are taken.
    const int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = *source;
    // sin_port is still 0, so only the address is fixed here.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      // close may overwrite errno, and the caller is to see why bind failed.
      const int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
  }
  // EINPROGRESS is the normal case on a non-blocking socket; the result is read later from
  // SO_ERROR.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != 0 &&
      errno != EINPROGRESS) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk:
      return "ok";
    case Outcome::kConnectFailed:
      return "connect";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kClosed:
      return "closed";
    case Outcome::kTimedOut:
      return "timeout";
  }
  return "?";
}

namespace {

// Waits until `fd` is ready for `events` or the deadline has passed.
bool WaitReady(int fd, short events, int64_t deadline_ns) {
  for (;;) {
    // Worked out anew on each pass, so interrupted polls do not extend the deadline. Division
    // rounds down: with 0.9 ms left the wait is over.
    const int64_t left_ms = (deadline_ns - NowNs()) / 1'000'000;
    if (left_ms <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left_ms));
    // Also true on an error or hang-up; the caller's next call on the socket finds out which.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

Outcome SendWithin(int fd, std::span<const uint8_t> bytes, int64_t deadline_ns) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a connection closed by the peer could end the process with SIGPIPE.
    const ssize_t w = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w > 0) {
      bytes = bytes.subspan(static_cast<size_t>(w));
    } else if (w < 0 && errno == EAGAIN) {
      if (!WaitReady(fd, POLLOUT, deadline_ns)) return Outcome::kTimedOut;
    } else if (!(w < 0 && errno == EINTR)) {
      return Outcome::kClosed;
    }
  }
  return Outcome::kOk;
}

Outcome ReceiveWithin(int fd, std::span<uint8_t> bytes, int64_t deadline_ns) {
  while (!bytes.empty()) {
    const ssize_t n = read(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      if (!WaitReady(fd, POLLIN, deadline_ns)) return Outcome::kTimedOut;
    } else if (!(n < 0 && errno == EINTR)) {
      // End of stream before the span is full lands here too, even when some bytes came.
      return Outcome::kClosed;
    }
  }
  return Outcome::kOk;
}

Opened OpenThrough(const sockaddr_in& relay, const in_addr* source, GaOpening& opening,
                   int64_t deadline_ns) {
  const int fd = StartConnect(relay, source);
  if (fd < 0) return {Outcome::kConnectFailed, -1};
  Outcome outcome = Outcome::kOk;
  int error = 0;
  socklen_t len = sizeof error;
  if (!WaitReady(fd, POLLOUT, deadline_ns)) {
    // A failed connect makes the socket writable as well, so only SO_ERROR tells the two apart.
    outcome = Outcome::kTimedOut;
  } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
    outcome = Outcome::kConnectFailed;
  } else if (opening.handshake()) {
    // Sized to the answer exactly, so any bytes behind it stay in the socket for the caller.
    std::vector<uint8_t> answer(opening.ExpectedAnswer().size());
    outcome = SendWithin(fd, opening.NextRequest(), deadline_ns);
    if (outcome == Outcome::kOk) outcome = ReceiveWithin(fd, answer, deadline_ns);
    if (outcome == Outcome::kOk &&
        !std::equal(answer.begin(), answer.end(), opening.ExpectedAnswer().begin())) {
      outcome = Outcome::kRefused;
    }
  }
  if (outcome != Outcome::kOk) {
    close(fd);
    return {outcome, -1};
  }
  return {outcome, fd};
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t Quantile(std::vector<int64_t>& values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Rounds to the nearest rank: for 10 values and q 0.5, 0.5 * 9 + 0.5 = 5, the sixth smallest.
  // The empty case has returned already, as size() - 1 would wrap around.
  const auto index = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

int64_t OwnCpuUs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (static_cast<int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000 +
         usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

}  // namespace bench
