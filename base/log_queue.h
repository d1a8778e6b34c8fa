// A bounded queue between the logger and its output, with one thread that
// writes the lines out, so that logging never waits for whoever reads
// standard error. A reader that stalls costs lines, never the threads that
// log; a reader that went away costs nothing (writes fail quietly, and a
// program that installs the queue ignores SIGPIPE).
//
// When the queue is full a new line is dropped and counted; the writer
// says how many were dropped, in a warning line of its own, after the lines
// that were queued before them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/log.h"

namespace base::log {

class Queue {
 public:
  struct Limits {
    size_t lines = 4096;
    size_t bytes = 1 << 20;
  };

  // Lines pushed are handed to `output.sink` on the writer thread, whole
  // and in order; lines that waited together go in one call, so that a
  // round of an event loop that logged several costs one write.
  // `output.terminal` and `output.clock` format the writer's own line about
  // dropped lines.
  Queue(Output output, Limits limits);
  // Writes what is queued, then stops the writer and waits for it. Not for
  // a queue whose sink may block for good: that one is never destroyed (see
  // InstallQueue).
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queues a copy of `line`, or drops and counts it when the queue is full
  // (or memory for the copy cannot be had). Waits only for the queue's lock,
  // never for the output.
  void Push(std::string_view line) noexcept;

  // Waits until every line pushed before the call has been handed to the
  // sink, or until `deadline`; false when the deadline came first.
  bool Flush(MonoTime deadline);

  // Lines dropped so far.
  uint64_t Dropped() const;

 private:
  friend class HoldWakeups;
  void EndOfHold() noexcept;
  void Wake();
  void Run();

  const Output output_;
  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable written_;  // Flush waits for the writer
  // The writer sleeps on this counter of wake-ups while it has no lines.
  std::atomic<uint32_t> wakeups_{0};
  std::atomic<bool> writer_sleeping_{false};
  std::deque<std::string> lines_;
  size_t bytes_ = 0;
  uint64_t pushed_ = 0;         // lines queued, ever
  uint64_t written_count_ = 0;  // of those, handed to the sink
  uint64_t dropped_ = 0;        // ever
  uint64_t dropped_unreported_ = 0;
  // Someone (the writer, or a thread whose hold ended) is writing lines
  // taken from the queue: nobody else may write until it is done.
  bool writing_ = false;
  bool stopping_ = false;
  // The lines a thread whose hold ended is writing: its while writing_,
  // and kept so that a hold's end allocates no container of its own.
  std::deque<std::string> hold_batch_;
  std::thread writer_;
};

// While one lives on a thread, lines that thread pushes do not wake the
// writer each. When the outermost one ends, the queued lines are written
// from that thread if the output takes them at once (Output::write_now)
// and nobody else is writing; otherwise, or for what the output did not
// take, the writer is woken once. An event loop holds one across each
// round, so that a round that logs costs one write while the output keeps
// up, and one wake-up of the writer when it does not, never a wait. Nested
// holds on one thread are fine.
class HoldWakeups {
 public:
  HoldWakeups() noexcept;
  ~HoldWakeups();
  HoldWakeups(const HoldWakeups&) = delete;
  HoldWakeups& operator=(const HoldWakeups&) = delete;
};

// Puts a queue between the logger and its current output (standard error
// by default) and returns it. Call it before other threads log. Throws
// std::system_error when its writer cannot start, and the logger then
// keeps its output as it was. The queue lives until the process
// ends: its writer may be blocked in a write to a reader that never reads, and the process must be
// able to exit all the same.
Queue& InstallQueue(Queue::Limits limits = {});

}  // namespace base::log
