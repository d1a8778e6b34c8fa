/*
 * Answers DNS questions over UDP from a scripted table, on a thread that the constructor starts
 * once the socket is bound. Serve takes one datagram at a time, reads the question's name and
 * type, records them, and then either stays quiet or sends a reply built on the query's own bytes.
 * The list of questions is shared with the test's thread under a mutex. A second class only holds
 * a bound socket that it does not read.
 */
#include "base/testing/name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace base::testutil {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;

// Response codes of the header's low four bits.
uint8_t ResponseCode(TestNameServer::Reply reply) {
  switch (reply) {
    case TestNameServer::Reply::kNoSuchName:
      return 3;
    case TestNameServer::Reply::kServerFailure:
      return 2;
    case TestNameServer::Reply::kRefused:
      return 5;
    default:
      return 0;
  }
}

}  // namespace

TestNameServer::TestNameServer(std::map<std::string, Name> names, const std::string& ip,
                               uint16_t port)
    : names_(std::move(names)) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  socklen_t len = sizeof sin;
  // With port 0 the kernel picks the port at bind, and getsockname writes the real one back into
  // sin for address_.
  if (fd_ < 0 || inet_pton(AF_INET, ip.c_str(), &sin.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    std::fprintf(stderr, "test name server cannot bind %s:%u\n", ip.c_str(), port);
    std::abort();
  }
  address_ = ip + ":" + std::to_string(ntohs(sin.sin_port));
  thread_ = std::thread([this] { Serve(); });
}

TestNameServer::~TestNameServer() {
  stop_ = true;
  // The socket must outlive the thread, which polls it until it sees stop_. The 20 ms poll timeout
  // bounds how long an idle thread takes to notice.
  thread_.join();
  close(fd_);
}

std::vector<std::string> TestNameServer::Questions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return questions_;
}

void TestNameServer::Serve() {
  std::map<std::string, int> asked;  // by "name type"
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    uint8_t q[512];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // The shortest question is 17 bytes: a 12-byte header, the zero byte of an empty name, and 2
    // bytes each for type and class.
    if (n < 17) continue;
    std::string name;
    size_t i = 12;
    while (i < static_cast<size_t>(n) && q[i] != 0) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(q + i + 1), q[i]);
      i += q[i] + 1u;
    }
    // i stands on the name's closing zero byte, and 5 covers that byte, the type and the class.
    // For "a.b", i goes 12, 14, 16 and the question ends at 21.
    const size_t question_end = i + 5;
    if (question_end > static_cast<size_t>(n)) continue;
    const auto qtype = static_cast<uint16_t>(q[i + 1] << 8 | q[i + 2]);
    const std::string question = name + (qtype == kTypeA      ? " A"
                                         : qtype == kTypeAAAA ? " AAAA"
                                                              : " other");
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the rule is applied, so questions that get no reply are listed too.
      questions_.push_back(question);
    }
    const auto it = names_.find(name);
    const Name rule = it == names_.end() ? Name{Reply::kNoSuchName, {}, 0} : it->second;
    // With unanswered = 2 the counter reads 0 and 1 for the first two questions, which are
    // dropped, and 2 for the third, which is answered. Types other than A and AAAA share one
    // counter per name.
    if (rule.reply == Reply::kSilent || asked[question]++ < rule.unanswered) continue;

    // Copying the query keeps its ID, which the resolver matches replies by. Whatever followed the
    // question is cut off, so the record counts are cleared below.
    std::vector<uint8_t> a(q, q + question_end);
    a[2] = 0x81;                                                   // a response; recursion desired
    a[3] = static_cast<uint8_t>(0x80 | ResponseCode(rule.reply));  // recursion available
    a[4] = 0;
    a[5] = 1;  // the question
    a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
    if (rule.reply == Reply::kAnswer && qtype == kTypeA) {
      a[7] = static_cast<uint8_t>(rule.addresses.size());
      for (const std::string& ip : rule.addresses) {
        in_addr addr{};
        inet_pton(AF_INET, ip.c_str(), &addr);
        // A pointer to the question's name, type A, class IN, TTL 60, 4 bytes.
        const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        a.insert(a.end(), rr, rr + sizeof rr);
        const auto* b = reinterpret_cast<const uint8_t*>(&addr.s_addr);
        a.insert(a.end(), b, b + 4);
      }
    }
    sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

SilentUdpPeer::SilentUdpPeer() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    std::fprintf(stderr, "silent UDP peer cannot bind\n");
    std::abort();
  }
  port_ = ntohs(sin.sin_port);
}

SilentUdpPeer::~SilentUdpPeer() {
  close(fd_);
}

}  // namespace base::testutil
