// TCP: dialing with one overall time limit, listening, and the connection.
//
// Error texts read like "dial tcp 127.0.0.1:1: connect: connection refused",
// "dial tcp 10.0.0.1:80: i/o timeout", "read tcp 127.0.0.1:5000->127.0.0.1:80:
// connection reset by peer". Writes never raise SIGPIPE.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/conn.h"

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
  IoResult Write(std::span<uint8_t> b) override;
  Error Close() override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;

  // Shuts down the sending side; the peer reads end of stream.
  Error CloseWrite();
  // Closes with a reset instead of an orderly shutdown.
  Error CloseReset();
  int fd() const { return fd_; }

 private:
  static std::chrono::steady_clock::time_point ToMonotonic(Time t);

  int fd_;
  NetAddr local_, remote_;
  std::chrono::steady_clock::time_point read_deadline_{}, write_deadline_{};
};

struct DialOptions {
  // One limit for name resolution and connecting together.
  std::chrono::milliseconds timeout{3000};
  bool no_delay = true;
  // Keep-alive idle time and probe interval; zero turns keep-alive off.
  std::chrono::seconds keep_alive{15};
  // Name servers ("ip" or "ip:port") to use instead of the system's; empty
  // means the system configuration. Lets tests point at a silent server.
  std::vector<std::string> name_servers;
};

// Connects to "host:port" ("[v6]:port" for IPv6 literals). A host name is
// resolved within the same time limit as the connect.
std::pair<std::unique_ptr<TcpConn>, Error> DialTCP(std::string_view address,
                                                   const DialOptions& options = {});

class TcpListener {
 public:
  // Listens on "host:port"; port 0 picks a free one (see Addr).
  static std::pair<std::unique_ptr<TcpListener>, Error> Listen(std::string_view address);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Waits for the next connection; a zero deadline waits without limit.
  std::pair<std::unique_ptr<TcpConn>, Error> Accept(Time deadline = Time{});
  NetAddr Addr() const { return addr_; }
  Error Close();
  int fd() const { return fd_; }

 private:
  TcpListener(int fd, NetAddr addr) : fd_(fd), addr_(std::move(addr)) {}
  int fd_;
  NetAddr addr_;
};

// Splits "host:port" ("[v6]:port") into its parts; an error for a missing
// port or a stray bracket, worded like "address 1.2.3.4: missing port in address".
Error SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace base
