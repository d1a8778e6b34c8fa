/*
 * Runs a TCP server inside the test process, with small socket and descriptor helpers beside it.
 * Start opens the listener and launches one acceptor thread, which passes connections to Serve,
 * either on a new worker thread or on itself. One mutex guards the set of open connections and the
 * stop flag, so the destructor can cut off connections still in use before it joins the threads.
 */
#include "base/testing/loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace base::testutil {

std::unique_ptr<LoopbackServer> LoopbackServer::Start(Handler handler, Mode mode) {
  auto [listener, err] = TcpListener::Listen("127.0.0.1:0");
  if (err) {
    std::fprintf(stderr, "loopback server cannot listen: %s\n", err.Message().c_str());
    std::abort();
  }
  std::unique_ptr<LoopbackServer> server(
      new LoopbackServer(std::move(handler), mode, std::move(listener)));
  server->acceptor_ = std::thread([s = server.get()] { s->AcceptLoop(); });
  return server;
}

LoopbackServer::LoopbackServer(Handler handler, Mode mode, std::unique_ptr<TcpListener> listener)
    : handler_(std::move(handler)),
      mode_(mode),
      listener_(std::move(listener)),
      address_(listener_->Addr().String()) {}

LoopbackServer::~LoopbackServer() {
  listener_->Shutdown();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (TcpConn* conn : open_) {
      (void)conn->CloseRead();   // wakes a handler waiting to read
      (void)conn->CloseWrite();  // and one writing to a peer that is gone
    }
  }
  // The lock is released by now, because Serve needs it to finish. The acceptor is joined first
  // since it alone appends to workers_, so the loop below walks a vector that no longer changes.
  acceptor_.join();
  for (std::thread& t : workers_) t.join();
  (void)listener_->Close();  // nothing waits on it any more
}

bool LoopbackServer::WaitServed(int n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  // served_ rises under mu_, so a handler that ends between the check of the count and the wait is
  // not missed.
  return served_cv_.wait_for(lock, limit, [&] { return served_.load() >= n; });
}

void LoopbackServer::AcceptLoop() {
  for (;;) {
    auto [conn, err] = listener_->Accept();
    if (err) {
      if (err.Is(ErrClosed)) return;
      continue;  // a failed accept (out of descriptors, say) ends one connection only
    }
    (void)conn->SetDeadline(Now() + std::chrono::seconds(20));
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;  // accepted as the stop began: closes unserved
      ++accepted_;
      // Done under the same lock as the stop check, so the destructor finds in open_ each
      // connection that gets served and is not finished.
      open_.insert(conn.get());
      if (mode_ == Mode::kConcurrent) {
        workers_.emplace_back([this, c = std::move(conn)]() mutable { Serve(std::move(c)); });
        continue;
      }
    }
    Serve(std::move(conn));
  }
}

void LoopbackServer::Serve(std::unique_ptr<TcpConn> conn) {
  handler_(*conn);
  std::lock_guard<std::mutex> lock(mu_);
  // Leaves the set before the object dies, because the destructor calls through these raw
  // pointers. The count rises last, so whoever sees it knows the connection is already destroyed.
  open_.erase(conn.get());
  conn.reset();
  ++served_;
  served_cv_.notify_all();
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
  address_ = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
}

SilentUdpPeer::~SilentUdpPeer() {
  close(fd_);
}

TcpPair ConnectLoopback(const DialOptions& options) {
  auto [listener, err] = TcpListener::Listen("127.0.0.1:0");
  if (err) std::abort();
  auto [dialed, derr] = DialTCP(listener->Addr().String(), options);
  if (derr) std::abort();
  // The kernel completes the handshake from the listen backlog, so one thread can dial first and
  // accept afterwards.
  auto [accepted, aerr] = listener->Accept(Now() + std::chrono::seconds(5));
  if (aerr) std::abort();
  return {std::move(dialed), std::move(accepted)};
}

std::string ClosedAddress() {
  auto [listener, err] = TcpListener::Listen("127.0.0.1:0");
  if (err) std::abort();
  return listener->Addr().String();  // the listener closes on the way out
}

int CountOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  closedir(dir);
  // With descriptors 0, 1 and 2 open, the listing has 4 entries and the result is 3.
  return count - 1;  // the directory stream itself
}

}  // namespace base::testutil
