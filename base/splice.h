// Moving bytes from one TCP connection to another through a kernel pipe,
// so that they never pass through the process's memory: SpliceIn takes what
// a connection has received into a pipe, SpliceOut sends what a pipe holds
// on another connection. Neither waits; they are for event loops
// (poller.h), which call them when a connection is reported ready, as they
// would ReadNow and WriteNow.
//
// A pipe costs two descriptors and, while it holds nothing, no buffer. A
// pipe that still holds bytes belongs to the flow that put them there:
// handing it to another flow would send them to the wrong peer.
//
// Works on the TCP connections of this layer. On any other kind of Conn
// both functions fail with ErrSpliceUnsupported, and so does SpliceIn where
// the system does not let splice() read the connection (a system-call
// filter, say); the caller then copies the bytes itself instead.
#pragma once

#include <cstddef>
#include <memory>

#include "base/conn.h"
#include "base/error.h"
#include "base/result.h"

namespace base {

// "splice: not a TCP connection of this layer".
extern const Error ErrSpliceUnsupported;

class Pipe {
 public:
  // A pipe whose ends never wait and are closed on exec, made to hold
  // `size` bytes when the system lets it (pipes larger than its default
  // mean fewer calls per byte moved); a smaller pipe is no error.
  static Result<std::unique_ptr<Pipe>> New(size_t size = 0);
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Bytes moved in and not yet out.
  size_t Held() const { return held_; }
  bool Empty() const { return held_ == 0; }
  // The most the pipe holds at once.
  size_t Capacity() const { return capacity_; }

 private:
  friend IoResult SpliceIn(Conn& from, Pipe& pipe);
  friend IoResult SpliceOut(Pipe& pipe, Conn& to);
  Pipe(int read_end, int write_end, size_t capacity)
      : read_end_(read_end), write_end_(write_end), capacity_(capacity) {}
  const int read_end_;
  const int write_end_;
  const size_t capacity_;
  size_t held_ = 0;
};

// Moves what `from` has received into the pipe, as much as the pipe has
// room for, without waiting: ErrEOF at end of stream, ErrWouldBlock (with
// n == 0) when nothing has come yet or the pipe is full, an error that
// wraps ErrSpliceUnsupported (with nothing taken) when splice() cannot
// read it.
IoResult SpliceIn(Conn& from, Pipe& pipe);

// Sends what the pipe holds on `to`, as much as fits now, without waiting;
// n may be short of what it holds with no error. ErrWouldBlock (with
// n == 0) when nothing fits.
//
// Never raises SIGPIPE for the process. splice() cannot be told not to, as
// send() can, and the signal goes to the calling thread alone; so the first
// SpliceOut on a thread blocks SIGPIPE on that thread for good. A program
// started from such a thread inherits the blocked signal: splice on the
// threads of an event loop, not on one that starts programs.
IoResult SpliceOut(Pipe& pipe, Conn& to);

}  // namespace base
