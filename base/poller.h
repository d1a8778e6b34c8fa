// Waiting on many connections at once, for event loops.
//
// One thread asks a Poller which of its connections can be read or written
// now, then does that I/O with ReadNow and WriteNow, which never wait. So a
// thousand idle connections cost a thousand registrations, not a thousand
// threads. A wait also ends at the process-wide stop request (stop.h) and
// when another thread calls Wake, so a loop needs no timer to notice either;
// its only timeout is the deadline it passes, computed from its own timers.
//
// Works on the TCP connections of this layer (DialTCP, TcpListener::Accept),
// whatever Conn pointer they are held by; any other kind of Conn is refused
// with an error. Readiness is level-triggered: a connection is reported as
// long as it stays ready for what it is watched for, so a loop may leave
// bytes unread and come back to them. That includes bytes a connection read
// ahead before it was handed to the loop (TcpConn::Buffered): they come
// first. The descriptors stay inside the platform layer.
//
// Underneath, a connection is registered with the kernel once, for every
// change, and the poller keeps what the kernel reported until a ReadNow,
// WriteNow or splice (splice.h) finds the connection empty or full: so
// changing what a connection is watched for, and forgetting it, cost no
// system call. A connection's registration ends when it is closed or
// destroyed; the poller must outlive the connections it watches.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/error.h"
#include "base/result.h"

namespace base {

class LoopResolver;
class TcpConn;
class TcpListener;

// "operation would block": ReadNow found nothing to read, WriteNow no room.
extern const Error ErrWouldBlock;

class Poller {
 public:
  // Interest and readiness bits.
  static constexpr uint32_t kRead = 1;
  static constexpr uint32_t kWrite = 2;

  // Tags of this value and above are the Poller's own.
  static constexpr uint64_t kMaxTag = ~uint64_t{0} - 2;

  static Result<std::unique_ptr<Poller>> New();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Starts watching `conn` for `interest` (kRead, kWrite, both, or 0 to
  // keep it registered but quiet); its events carry `tag`, at most kMaxTag.
  Error Add(Conn& conn, uint32_t interest, uint64_t tag);
  // Changes the interest and tag of a connection being watched; no system
  // call.
  Error Modify(Conn& conn, uint32_t interest, uint64_t tag);
  // Stops watching a connection that stays open (handed to other code).
  Error Remove(Conn& conn);
  // Forgets a connection about to be closed, without a system call: closing
  // its descriptor ends the registration. Not for a connection whose
  // descriptor another process or descriptor shares. Closing or destroying
  // the connection forgets it too.
  void Forget(Conn& conn);

  // Watches `listener` for connections waiting to be accepted
  // (TcpListener::AcceptNow); its events carry `tag` and kRead. Pause with
  // `watch` false, resume with true.
  Error WatchListener(TcpListener& listener, bool watch, uint64_t tag);

  // As WatchListener, for a listener that several pollers watch at once
  // (one per event loop): a connection that arrives wakes one of them, not
  // all, so the others make no accept that finds nothing.
  Error ShareListener(TcpListener& listener, bool watch, uint64_t tag);

  struct Event {
    uint64_t tag = 0;
    // kRead and/or kWrite. An error or hang-up of the connection is
    // reported as both, whatever the interest, once each time the kernel
    // reports it, so that the next ReadNow or WriteNow says what happened;
    // a connection watched for nothing is not reported over and over.
    uint32_t ready = 0;
  };
  // Not a Result: a wait can end for several reasons at once, and events
  // already filled in stand whatever else is reported.
  struct WaitResult {
    size_t count = 0;      // events filled in
    bool woken = false;    // Wake was called since the previous wait
    bool stopped = false;  // the stop request has been made
    Error err;
  };
  // Waits until a watched connection is ready, `deadline` passes (a zero
  // deadline waits without limit), Wake is called or the stop request is
  // made, and fills in up to events.size() events. A signal by itself does
  // not end the wait.
  WaitResult Wait(MonoTime deadline, std::span<Event> events);

  // Ends the current or the next Wait early. Safe from any thread.
  void Wake();

 private:
  friend class TcpConn;  // closing a connection forgets it
  // Descriptors this layer opens itself, with no Conn around them (a
  // resolver's sockets), are watched through these, so that no descriptor
  // leaves the layer. Closing one ends its registration.
  friend class LoopResolver;
  Error AddDescriptor(int fd, uint32_t interest, uint64_t tag);
  Error ModifyDescriptor(int fd, uint32_t interest, uint64_t tag);

  Poller(int epoll_fd, int wake_fd) : epoll_fd_(epoll_fd), wake_fd_(wake_fd) {}
  Error ControlDescriptor(int op, int fd, uint32_t interest, uint64_t tag);
  // Puts a watched connection on the list that Wait looks through.
  void Arm(TcpConn& conn);
  // Drops the poller's records of a connection, without a system call.
  void Detach(TcpConn& conn);
  const int epoll_fd_;
  const int wake_fd_;  // an eventfd that Wake makes readable
  // Connections that may have something to report: readiness for what
  // they are watched for, or a hang-up not yet passed on. Wait reports
  // them and drops those that have nothing left.
  std::vector<TcpConn*> armed_;
  // The tags of descriptors and listeners, by descriptor: their
  // registrations carry the descriptor, as connections' carry the
  // connection.
  std::unordered_map<int, uint64_t> descriptor_tags_;
  size_t watching_ = 0;  // connections registered
};

// Reads what is there, up to b.size() bytes, without waiting: ErrEOF at end
// of stream, ErrWouldBlock (with n == 0) when nothing has come yet. Bytes
// the connection read ahead come first.
IoResult ReadNow(Conn& conn, std::span<uint8_t> b);

// Writes as much of b as fits now without waiting; n may be short of
// b.size() with no error. ErrWouldBlock (with n == 0) when nothing fits.
// Never raises SIGPIPE.
IoResult WriteNow(Conn& conn, std::span<const uint8_t> b);

}  // namespace base
