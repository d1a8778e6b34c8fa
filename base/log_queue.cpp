#include "base/log_queue.h"

#include <new>
#include <utility>
#include <vector>

#include "base/format.h"

namespace base::log {
namespace {

// The holds of this thread, and the queue it owes a wake-up.
thread_local int held = 0;
thread_local Queue* owed = nullptr;

}  // namespace

HoldWakeups::HoldWakeups() noexcept {
  ++held;
}

HoldWakeups::~HoldWakeups() {
  if (--held > 0 || owed == nullptr) return;
  Queue* queue = std::exchange(owed, nullptr);
  queue->work_.notify_one();
}

Queue::Queue(Output output, Limits limits) : output_(std::move(output)), limits_(limits) {
  writer_ = std::thread([this] { Run(); });
}

Queue::~Queue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  writer_.join();
}

void Queue::Push(std::string_view line) noexcept {
  std::unique_lock<std::mutex> lock(mu_);
  const bool full = lines_.size() >= limits_.lines || bytes_ + line.size() > limits_.bytes;
  bool queued = false;
  if (!full) {
    try {
      lines_.emplace_back(line);
      queued = true;
    } catch (const std::bad_alloc&) {
      // Counted below like a line that found the queue full.
    }
  }
  if (!queued) {
    ++dropped_;
    ++dropped_unreported_;
    return;
  }
  bytes_ += line.size();
  ++pushed_;
  lock.unlock();
  if (held > 0) {
    owed = this;
    return;
  }
  work_.notify_one();
}

bool Queue::Flush(MonoTime deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t target = pushed_;
  return written_.wait_until(lock, deadline, [&] { return written_count_ >= target; });
}

uint64_t Queue::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

void Queue::Run() {
  std::deque<std::string> batch;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !lines_.empty() || dropped_unreported_ > 0; });
    if (lines_.empty() && dropped_unreported_ == 0) return;  // stopping, all written
    batch.swap(lines_);
    bytes_ = 0;
    const uint64_t dropped = std::exchange(dropped_unreported_, 0);
    lock.unlock();

    // The output may block here for as long as its reader pleases; nobody
    // else waits for it.
    for (const std::string& line : batch) output_.sink(line);
    const size_t count = batch.size();
    batch.clear();
    if (dropped > 0) {
      try {
        const Time now = output_.clock ? output_.clock() : Now();
        output_.sink(
            FormatLine(Level::kWarning,
                       Sprintf("%d log lines dropped: the log output is not keeping up", dropped),
                       {}, now, output_.terminal));
      } catch (const std::bad_alloc&) {
        // The count goes unreported; the lines were lost either way.
      }
    }

    lock.lock();
    written_count_ += count;
    written_.notify_all();
  }
}

Queue& InstallQueue(Queue::Limits limits) {
  // A line logged while the outputs change hands is lost; installing comes
  // before the program's other threads start.
  Output direct = SetOutput(Output{});
  Output through_queue;
  through_queue.terminal = direct.terminal;
  through_queue.clock = direct.clock;
  // Never deleted, on purpose: see the header.
  auto* queue = new Queue(std::move(direct), limits);
  through_queue.sink = [queue](std::string_view line) { queue->Push(line); };
  SetOutput(std::move(through_queue));
  return *queue;
}

}  // namespace base::log
