// Loopback peers for tests: a TCP server on 127.0.0.1 whose behaviour the
// test picks, started and stopped by the test itself, plus small probes of
// the process's own state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/tcp.h"

namespace base::testutil {

class LoopbackServer {
 public:
  using Handler = std::function<void(TcpConn&)>;
  enum class Mode {
    kConcurrent,  // every connection on a thread of its own
    kOneAtATime,  // the next connection waits until the handler is done
  };

  // Listens on a free port of 127.0.0.1 and runs `handler` for every
  // connection, which closes when the handler returns. A connection starts
  // with a 20-second deadline so a handler that would wait forever cannot
  // outlive the test by much. Aborts the test program when it cannot listen.
  static std::unique_ptr<LoopbackServer> Start(Handler handler, Mode mode = Mode::kConcurrent);

  // Stops accepting, ends both directions of every open connection (a
  // handler waiting in a read sees end of stream) and joins every thread.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string Address() const { return address_; }
  int Accepted() const { return accepted_.load(); }
  // Connections whose handler has not finished.
  int Active() const { return accepted_.load() - served_.load(); }
  // Waits until `n` handlers have finished; false when `limit` passed first.
  bool WaitServed(int n, std::chrono::milliseconds limit) const;

 private:
  LoopbackServer(Handler handler, Mode mode, std::unique_ptr<TcpListener> listener);
  void AcceptLoop();
  void Serve(std::unique_ptr<TcpConn> conn);

  const Handler handler_;
  const Mode mode_;
  std::unique_ptr<TcpListener> listener_;
  const std::string address_;
  std::atomic<int> accepted_{0};
  std::atomic<int> served_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable served_cv_;
  bool stopping_ = false;
  std::set<TcpConn*> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A UDP socket on 127.0.0.1 that takes datagrams and never answers: a name
// server that stays silent, so a lookup waits until its limit. Closed with
// the object.
class SilentUdpPeer {
 public:
  SilentUdpPeer();
  ~SilentUdpPeer();
  SilentUdpPeer(const SilentUdpPeer&) = delete;
  SilentUdpPeer& operator=(const SilentUdpPeer&) = delete;
  std::string Address() const { return address_; }

 private:
  int fd_;
  std::string address_;
};

// A loopback address where nothing listens (a port freed a moment ago).
std::string ClosedAddress();

// A connection over loopback: the side DialTCP made with `options`, and
// the side a listener accepted. Aborts the test program when loopback
// cannot connect.
struct TcpPair {
  std::unique_ptr<TcpConn> dialed, accepted;
};
TcpPair ConnectLoopback(const DialOptions& options = {});

// Open descriptors of this process.
int CountOpenFds();

}  // namespace base::testutil
