// Name servers for tests of lookups through a name server (ResolverUsing):
// one that answers as the test scripts it, one that never answers. Each
// aborts the test program when it cannot bind, and closes its socket when it
// goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base::testutil {

class TestNameServer {
 public:
  enum class Reply {
    kAnswer,         // the name's IPv4 addresses for A, no record for AAAA
    kNoSuchName,     // NXDOMAIN
    kServerFailure,  // SERVFAIL
    kRefused,        // REFUSED
    kSilent,         // no answer at all
  };
  struct Name {
    Reply reply = Reply::kAnswer;
    std::vector<std::string> addresses;  // IPv4, for kAnswer
    // The first this many questions for each record type of the name go
    // unanswered, as if lost: the resolver must ask again.
    int unanswered = 0;
  };

  // Serves `names` on UDP `ip`:`port` (port 0: a free one); any other name
  // is NXDOMAIN. Aborts the test program when it cannot bind.
  explicit TestNameServer(std::map<std::string, Name> names, const std::string& ip = "127.0.0.1",
                          uint16_t port = 0);
  ~TestNameServer();
  TestNameServer(const TestNameServer&) = delete;
  TestNameServer& operator=(const TestNameServer&) = delete;

  // "ip:port", as ResolverUsing takes it.
  std::string Address() const { return address_; }

  // The questions so far, in the order they came: "name A", "name AAAA".
  std::vector<std::string> Questions() const;

 private:
  void Serve();

  const std::map<std::string, Name> names_;
  int fd_ = -1;
  std::string address_;
  mutable std::mutex mu_;
  std::vector<std::string> questions_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Takes datagrams and never answers, so a lookup waits until its limit.
class SilentUdpPeer {
 public:
  SilentUdpPeer();
  ~SilentUdpPeer();
  SilentUdpPeer(const SilentUdpPeer&) = delete;
  SilentUdpPeer& operator=(const SilentUdpPeer&) = delete;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  uint16_t port_ = 0;  // set while fd_ is bound: declared first
  int fd_ = -1;
};

}  // namespace base::testutil
