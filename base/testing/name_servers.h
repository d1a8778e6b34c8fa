// Name servers on 127.0.0.1 for tests of lookups through a name server
// (ResolverUsing): one that answers as the test says, one that never
// answers. Each aborts the test program when it cannot bind, and closes
// its socket when it goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace base::testutil {

class FakeDns {
 public:
  // Names in `hosts` get their A records (IPv4 literals, in this order);
  // AAAA questions about them get an empty answer; other names get
  // NXDOMAIN.
  explicit FakeDns(std::map<std::string, std::vector<std::string>> hosts);
  ~FakeDns();
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;

  // "127.0.0.1:port", as ResolverUsing takes it.
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve();

  const std::map<std::string, std::vector<std::string>> hosts_;
  uint16_t port_ = 0;  // set while fd_ is bound: declared first
  int fd_ = -1;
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
