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
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/address.h"
#include "base/conn.h"
#include "base/resolver.h"
#include "base/result.h"

namespace base {

class Poller;

class TcpConn final : public Conn {
 public:
  // Takes ownership of a connected socket, blocking or not: every call on
  // it is made as if it were non-blocking (but see MarkWaitsInKernel).
  // `remote`, when the caller knows it, saves asking the kernel. With
  // `read_ahead` (bytes), a read of fewer bytes takes up to that many from
  // the kernel at once and keeps the rest for the reads after it, so a
  // short header and its body cost one system call; no byte is lost or
  // reordered, and Buffered says how many wait.
  explicit TcpConn(int fd, std::optional<NetAddr> remote = std::nullopt, size_t read_ahead = 0);
  ~TcpConn() override;  // closes the socket if still open
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  IoResult Read(std::span<uint8_t> b) override;
  IoResult Write(std::span<const uint8_t> b) override;
  Error Close() override;
  Error CloseWrite() override;
  Error CloseRead() override;
  Error CloseReset() override;
  // The local address is asked of the kernel at the first need (an error
  // text, a caller): a dial that needs it for nothing saves the call. Once
  // the connection is closed it is known only if it was asked for before.
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;

  // The socket, -1 once closed: for this layer's own code (the poller) and
  // tests. Code above the platform layer works through Conn.
  int fd() const { return fd_; }

  // Bytes read ahead from the kernel that no read has taken yet. For this
  // layer's own code: the poller reports such a connection as readable.
  size_t Buffered() const { return ahead_end_ - ahead_begin_; }
  // Moves up to b.size() of them into b; returns how many.
  size_t TakeBuffered(std::span<uint8_t> b);

  // For this layer's dialer: the socket was left blocking by a connect that
  // waited in the kernel, on a thread the stop request's signal reaches. A
  // read with a deadline made on such a thread then waits inside recv,
  // bounded by a receive timeout, instead of a poll and a second recv.
  void MarkWaitsInKernel() { waits_in_kernel_ = true; }

  // The poller's record of this connection (poller.h), kept with it so
  // that a change of what the poller watches for costs no system call.
  // For this layer's own code.
  struct PollState {
    Poller* poller = nullptr;  // watching it; null when none is
    uint64_t tag = 0;
    uint8_t interest = 0;
    // Readiness as last learnt: set by the kernel's reports, cleared by a
    // read or write on the connection that found nothing to take or no
    // room.
    uint8_t ready = 0;
    bool hangup = false;  // an error or hang-up reported by the kernel, not yet passed on
    bool armed = false;   // in the poller's list of connections that may have news
    // The peer's end, an error or urgent data was reported: a read stops
    // short at them with bytes or the end still to come, so only a read
    // that finds nothing shows the socket empty.
    bool reads_stop_short = false;
  };
  PollState& poll_state() { return poll_; }
  // Marks the connection as found empty (kRead) or full (kWrite) by a call
  // that took nothing or put nothing.
  void NotReady(uint8_t bits) { poll_.ready &= static_cast<uint8_t>(~bits); }

 private:
  std::string Between() const;
  // One recv on a blocking socket, bounded by the read deadline; EAGAIN
  // means the deadline passed.
  ssize_t ReceiveWaitingInKernel(void* to, size_t n);

  int fd_;
  // Asked for at most once, by whichever thread needs it first; the others
  // wait the moment it takes. A state byte, not a mutex: a relay holds two
  // connections, and this keeps them small.
  enum : uint8_t { kLocalUnknown, kLocalAsking, kLocalKnown };
  mutable std::atomic<uint8_t> local_state_{kLocalUnknown};
  mutable NetAddr local_;
  NetAddr remote_;
  MonoTime read_deadline_{}, write_deadline_{};
  const size_t read_ahead_;
  std::unique_ptr<uint8_t[]> ahead_;  // read_ahead_ bytes, made at the first short read
  size_t ahead_begin_ = 0, ahead_end_ = 0;
  bool waits_in_kernel_ = false;
  PollState poll_;
};

struct DialOptions {
  // One limit for name resolution and connecting together.
  std::chrono::milliseconds timeout{3000};
  // Read-ahead of the connection (TcpConn), in bytes; 0 for none.
  size_t read_ahead = 0;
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
//
// On a thread that the stop request's signal reaches
// (StopSignalsReachThisThread, stop.h) the connect waits inside the connect
// call, bounded by a send timeout, which takes fewer system calls than a
// non-blocking connect and a poll; reads with a deadline on that thread
// likewise wait inside recv. A connect to the very port it comes from
// (a free port on loopback can be picked as the local one) is dropped and
// made again; it is looked for only where it can happen, when the port
// lies in the range the kernel picks local ports from.
Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view address, const DialOptions& options = {});

// Connects to the first of `addrs` that takes the connection, trying them
// in order within one overall limit (options.timeout), each with a share of
// what is left; for callers that resolved and checked the addresses
// themselves, so nothing is looked up again. The error is the first
// address's.
Result<std::unique_ptr<TcpConn>> DialTCPAddrs(std::span<const SockAddr> addrs,
                                              const DialOptions& options = {});

// A dial for event loops, which must not wait: StartDial sets `options`
// on a new socket, begins its connect to `addr` and returns the connection
// at once; a Poller watching it for kWrite reports it when the connect has
// ended one way or the other, and FinishDial then tells how. Errors read
// as DialTCP's. A connection FinishDial refused is the caller's to close.
// `writable_alone`: the poller reported the connection writable and
// nothing else (no error, no hang-up, no data), which only a connect that
// succeeded gives; the kernel is then not asked again.
Result<std::unique_ptr<TcpConn>> StartDial(const SockAddr& addr, const DialOptions& options = {});
Error FinishDial(TcpConn& conn, bool writable_alone = false);
// What a dial of `addr` that ran out of time says: the error DialTCP gives
// then.
Error DialTimedOut(const SockAddr& addr);
// What a dial of an empty address list says.
Error NoAddressToDial();
// How often a dial tries one address whose connect landed on itself (a free
// port on loopback can be picked as the local one) before the next.
inline constexpr int kSelfConnectAttempts = 3;
// When the attempt at the next of `remaining` addresses must give up, for
// a dial of them all that ends at `deadline`: the share DialTCPAddrs gives
// each, so one silent address cannot eat the time of those after it.
MonoTime DialShare(MonoTime deadline, size_t remaining);

class TcpListener {
 public:
  // Listens on "host:port"; port 0 picks a free one (see Addr).
  static Result<std::unique_ptr<TcpListener>> Listen(std::string_view address);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Waits for the next connection; a zero deadline waits without limit.
  // The connection's RemoteAddr is the one accept reported, so a peer that
  // has already reset still shows its address. Accepted connections send
  // small writes at once (TCP_NODELAY), as dialed ones do.
  // After Shutdown it fails at once with an error that wraps ErrClosed.
  Result<std::unique_ptr<TcpConn>> Accept(Time deadline = Time{});
  // Takes a connection that is waiting, without waiting: ErrWouldBlock
  // (poller.h) when none is, for a loop that watches the listener with a
  // Poller. Out of descriptors or memory, the error says so and the
  // connection stays queued.
  Result<std::unique_ptr<TcpConn>> AcceptNow();

  // Wakes an Accept waiting on another thread and makes every later Accept
  // fail; the socket stays open until Close. Safe from any thread.
  void Shutdown();

  NetAddr Addr() const { return addr_; }
  Error Close();

  // The socket, -1 once closed: for this layer's own code (the poller).
  int fd() const { return fd_; }

 private:
  Result<std::unique_ptr<TcpConn>> TakeAccepted(int fd, const SockAddr& peer);

  TcpListener(int fd, int wake_fd, NetAddr addr, bool accepted_no_delay)
      : fd_(fd), wake_fd_(wake_fd), accepted_no_delay_(accepted_no_delay), addr_(std::move(addr)) {}
  int fd_;
  int wake_fd_;  // an eventfd that Shutdown makes readable
  // Accepted connections come with TCP_NODELAY from the listening socket.
  const bool accepted_no_delay_;
  std::atomic<bool> shut_down_{false};
  NetAddr addr_;
};

}  // namespace base
