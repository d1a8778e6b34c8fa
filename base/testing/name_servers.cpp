/*
 * Answers DNS questions on a loopback UDP socket from a fixed map of host names to addresses. The
 * constructor binds the socket and then starts the thread that runs Serve, which turns each
 * well-formed query into a reply; the destructor stops and joins that thread before closing the
 * socket. The silent peer shares the bind helper but starts no thread.
 */
#include "base/testing/name_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace base::testutil {
namespace {

// A UDP socket on a free port of 127.0.0.1, and that port.
int BindLoopbackUdp(const char* who, uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  // sin_port is still 0 here, so the kernel chooses a free port, and getsockname is what reveals
  // it.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    std::fprintf(stderr, "%s cannot bind\n", who);
    std::abort();
  }
  port = ntohs(sin.sin_port);
  return fd;
}

}  // namespace

// port_ is filled in as a side effect of initialising fd_. Were it declared after fd_, its own
// initialiser would set it back to 0.
FakeDns::FakeDns(std::map<std::string, std::vector<std::string>> hosts)
    : hosts_(std::move(hosts)), fd_(BindLoopbackUdp("fake DNS server", port_)) {
  thread_ = std::thread([this] { Serve(); });
}

FakeDns::~FakeDns() {
  stop_ = true;
  thread_.join();
  close(fd_);
}

void FakeDns::Serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    uint8_t q[512];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 17) continue;
    std::string name;
    size_t i = 12;
    while (i < static_cast<size_t>(n) && q[i] != 0) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(q + i + 1), q[i]);
      i += q[i] + 1u;
    }
    const size_t question_end = i + 5;
    if (question_end > static_cast<size_t>(n)) continue;
    const uint16_t qtype = static_cast<uint16_t>(q[i + 1] << 8 | q[i + 2]);
    auto it = hosts_.find(name);
    std::vector<uint8_t> a(q, q + question_end);
    a[2] = 0x81;                              // response, recursion desired
    a[3] = it == hosts_.end() ? 0x83 : 0x80;  // recursion available, NXDOMAIN or none
    a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
    // A known name asked for another type keeps response code 0 with no answers, which tells the
    // resolver that the name exists but has no such record.
    if (it != hosts_.end() && qtype == 1) {
      a[7] = static_cast<uint8_t>(it->second.size());
      for (const std::string& ip : it->second) {
        in_addr addr{};
        inet_pton(AF_INET, ip.c_str(), &addr);
        const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        // Each answer takes 16 bytes, these 12 and the address. The leading 0xc0 0x0c points back
        // to offset 12, where the copied question's name begins.
        a.insert(a.end(), rr, rr + sizeof rr);
        const auto* b = reinterpret_cast<const uint8_t*>(&addr.s_addr);
        a.insert(a.end(), b, b + 4);
      }
    }
    a[5] = 1;
    a[4] = 0;
    sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

// Being bound keeps the port occupied, so datagrams are queued unread instead of drawing a
// port-unreachable error that would end a lookup early.
SilentUdpPeer::SilentUdpPeer() : fd_(BindLoopbackUdp("silent UDP peer", port_)) {}

SilentUdpPeer::~SilentUdpPeer() {
  close(fd_);
}

}  // namespace base::testutil
