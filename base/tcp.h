// TCP: dialing with one overall time limit, listening, and the connection.
//
// Error texts read like "dial tcp 127.0.0.1:1: connect: connection refused",
// "dial tcp 10.0.0.1:80: i/o timeout", "read tcp 127.0.0.1:5000->127.0.0.1:80:
// connection reset by peer". Writes never raise SIGPIPE. Every socket is
// made close-on-exec.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/address.h"
#include "base/conn.h"
#include "base/resolver.h"
#include "base/result.h"

namespace base {

class TcpConn final : public Conn {
 public:
  // Takes ownership of a connected, non-blocking socket. `remote`, when the
  // caller knows it, saves asking the kernel.
  explicit TcpConn(int fd, std::optional<NetAddr> remote = std::nullopt);
  ~TcpConn() override;  // closes the socket if still open
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  IoResult Read(std::span<uint8_t> b) override;
  IoResult Write(std::span<const uint8_t> b) override;
  Error Close() override;
  Error CloseWrite() override;
  Error CloseRead() override;
  Error CloseReset() override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;

  // The socket, -1 once closed: for this layer's own code (the poller) and
  // tests. Code above the platform layer works through Conn.
  int fd() const { return fd_; }

 private:
  int fd_;
  NetAddr local_, remote_;
  MonoTime read_deadline_{}, write_deadline_{};
};

struct DialOptions {
  // One limit for name resolution and connecting together.
  std::chrono::milliseconds timeout{3000};
  bool no_delay = true;
  // Keep-alive idle time and probe interval; zero turns keep-alive off.
  std::chrono::seconds keep_alive{15};
  // Turns a host name into addresses; empty means the system's resolver
  // (Resolve).
  ResolveFunc resolve;
};

// Connects to "host:port" ("[v6]:port" for IPv6 literals; an empty host
// means this machine). A host name is resolved within the same time limit
// as the connect; with several addresses each is tried in turn.
Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view address, const DialOptions& options = {});

class TcpListener {
 public:
  // Listens on "host:port"; port 0 picks a free one (see Addr).
  static Result<std::unique_ptr<TcpListener>> Listen(std::string_view address);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Waits for the next connection; a zero deadline waits without limit.
  // After Shutdown it fails at once with an error that wraps ErrClosed.
  Result<std::unique_ptr<TcpConn>> Accept(Time deadline = Time{});

  // Wakes an Accept waiting on another thread and makes every later Accept
  // fail; the socket stays open until Close. Safe from any thread.
  void Shutdown();

  NetAddr Addr() const { return addr_; }
  Error Close();

 private:
  TcpListener(int fd, int wake_fd, NetAddr addr)
      : fd_(fd), wake_fd_(wake_fd), addr_(std::move(addr)) {}
  int fd_;
  int wake_fd_;  // an eventfd that Shutdown makes readable
  std::atomic<bool> shut_down_{false};
  NetAddr addr_;
};

}  // namespace base
