// Writing whole texts to a descriptor: the logger's lines, the option
// parser's messages and the report all go out this way.
#pragma once

#include <string_view>

namespace base {

// Writes all of `text` to `fd`, going on after partial writes and signals
// and waiting for room when the descriptor is a non-blocking pipe. Returns
// 0 once everything is written, else the errno of the write that failed
// (EPIPE: the reader has gone). Most callers drop it: there is nowhere left
// to report a broken output.
int WriteAll(int fd, std::string_view text);

// An output descriptor whose writes a stop request (stop.h) can abandon:
// a write that has to wait for room gives up at the stop request instead of
// holding the program until the reader makes room.
//
// The wait is a poll that watches the stop request too, so no signal can
// slip in between a check and a blocking write: a pipe or a terminal is
// written through a non-blocking descriptor of its own, opened again
// through /proc so that the descriptor the program shares with others
// keeps its flags; a socket is written with MSG_DONTWAIT. Other kinds
// (files, /dev/null) never wait for a reader; should one block all the
// same, a signal that interrupts the write after the stop request ends it.
// Not safe for concurrent use; the logger calls it under its lock.
class StoppableOutput {
 public:
  // Does not take `fd`; looks at it only at the first write.
  explicit StoppableOutput(int fd) : fd_(fd) {}
  ~StoppableOutput();
  StoppableOutput(const StoppableOutput&) = delete;
  StoppableOutput& operator=(const StoppableOutput&) = delete;

  // Writes all of `text`. False when it gave up: the stop request came
  // while the write had to wait, or the descriptor refused the bytes.
  bool Write(std::string_view text);

  // Writes what of `text` goes without waiting and returns how many bytes
  // that was: all of it unless the descriptor would have to wait for its
  // reader. A descriptor that refuses the bytes (its reader has gone) takes
  // them all: they are dropped, as Write drops them. A kind that could
  // wait with no way to tell beforehand (a pipe that could not be opened
  // again) takes nothing: it is Write's to wait for.
  size_t WriteNow(std::string_view text);

 private:
  enum class Kind { kUnknown, kPlain, kNonBlocking, kSocket };
  void Prepare();

  const int fd_;
  Kind kind_ = Kind::kUnknown;
  int own_fd_ = -1;  // the non-blocking descriptor of a pipe or terminal
  // A plain descriptor with no reader to wait for: a file, /dev/null.
  bool never_waits_ = false;
};

}  // namespace base
