#include "base/log_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <new>
#include <utility>
#include <vector>

#include "base/format.h"

namespace base::log {
namespace {

// The holds of this thread, and the queue it owes a wake-up.
thread_local int held = 0;
thread_local Queue* owed = nullptr;

// A batch kept for the next one unless it grew beyond this.
constexpr size_t kKeptBatchBytes = 64 * 1024;

// The lines as one text, in `text`.
void JoinLines(const std::deque<std::string>& lines, std::string& text) {
  size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size();
  text.clear();
  text.reserve(bytes);
  for (const std::string& line : lines) text += line;
}

// Sleeps while *word is `seen`; a wake-up or a change of the word ends it.
void FutexWait(std::atomic<uint32_t>& word, uint32_t seen) {
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
                nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>& word) {
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                nullptr, 0);
}

}  // namespace

HoldWakeups::HoldWakeups() noexcept {
  ++held;
}

HoldWakeups::~HoldWakeups() {
  if (--held > 0 || owed == nullptr) return;
  Queue* queue = std::exchange(owed, nullptr);
  queue->EndOfHold();
}

Queue::Queue(Output output, Limits limits) : output_(std::move(output)), limits_(limits) {
  writer_ = std::thread([this] { Run(); });
}

Queue::~Queue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  Wake();
  writer_.join();
}

// A condition variable would cost the writer a third call per wake-up:
// the mutex it takes back on waking counts as contended, so unlocking it
// makes a call that wakes nobody. The writer sleeps on a counter instead,
// and a wake-up costs a call only while it sleeps.
void Queue::Wake() {
  wakeups_.fetch_add(1);
  if (writer_sleeping_.load()) FutexWake(wakeups_);
}

// The lines of a hold that ended go out from this thread when the output
// takes them at once and nobody else is writing; what it does not take is
// left, in order, at the head of the queue for the writer. So a loop
// round that logged costs one write, and no wake-up while the output
// keeps up.
void Queue::EndOfHold() noexcept {
  std::unique_lock<std::mutex> lock(mu_);
  if (lines_.empty() && dropped_unreported_ == 0) return;  // the writer took them
  // Dropped lines mean the output is not keeping up: the writer reports
  // them, after the lines before them.
  if (!output_.write_now || writing_ || dropped_unreported_ > 0) {
    lock.unlock();
    Wake();
    return;
  }
  writing_ = true;
  std::deque<std::string>& batch = hold_batch_;
  batch.swap(lines_);
  bytes_ = 0;
  lock.unlock();

  thread_local std::string text;
  size_t taken = 0;
  try {
    JoinLines(batch, text);
    taken = output_.write_now(text);
  } catch (const std::bad_alloc&) {
    // Left to the writer, which needs no memory to write them one by one.
  }
  text.clear();
  if (text.capacity() > kKeptBatchBytes) std::string().swap(text);
  // Lines written whole are done; the first one cut keeps what is left.
  size_t done = 0;
  for (; done < batch.size() && taken >= batch[done].size(); ++done) taken -= batch[done].size();
  if (done < batch.size()) batch[done].erase(0, taken);

  lock.lock();
  writing_ = false;
  for (size_t i = done; i < batch.size(); ++i) bytes_ += batch[i].size();
  lines_.insert(lines_.begin(),
                std::make_move_iterator(batch.begin() + static_cast<ptrdiff_t>(done)),
                std::make_move_iterator(batch.end()));
  batch.clear();  // it keeps its storage for the next hold's lines
  written_count_ += done;
  written_.notify_all();
  const bool left = !lines_.empty() || dropped_unreported_ > 0 || stopping_;
  lock.unlock();
  if (left) Wake();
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
  Wake();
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
  std::string text;  // the batch as one write
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (writing_ || (lines_.empty() && dropped_unreported_ == 0)) {
      if (stopping_ && !writing_) return;  // all written
      // Said before the lock goes, so that a line pushed after that sees
      // it and wakes the writer, or changes the counter the writer then
      // finds changed.
      const uint32_t seen = wakeups_.load();
      writer_sleeping_.store(true);
      lock.unlock();
      FutexWait(wakeups_, seen);
      writer_sleeping_.store(false);
      lock.lock();
      continue;
    }
    writing_ = true;
    batch.swap(lines_);
    bytes_ = 0;
    const uint64_t dropped = std::exchange(dropped_unreported_, 0);
    lock.unlock();

    // Lines that waited together go out in one call, whole and in order;
    // the count of lines dropped after them comes last.
    try {
      JoinLines(batch, text);
    } catch (const std::bad_alloc&) {
      // No room to join them: one call each.
      for (const std::string& line : batch) output_.sink(line);
      text.clear();
    }
    if (dropped > 0) {
      try {
        const Time now = output_.clock ? output_.clock() : Now();
        text +=
            FormatLine(Level::kWarning,
                       Sprintf("%d log lines dropped: the log output is not keeping up", dropped),
                       {}, now, output_.terminal, output_.one_line);
      } catch (const std::bad_alloc&) {
        // The count goes unreported; the lines were lost either way.
      }
    }
    // The output may block here for as long as its reader pleases; nobody
    // else waits for it.
    if (!text.empty()) output_.sink(text);
    text.clear();
    if (text.capacity() > kKeptBatchBytes) std::string().swap(text);
    const size_t count = batch.size();
    batch.clear();

    lock.lock();
    writing_ = false;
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
  through_queue.one_line = direct.one_line;
  through_queue.clock = direct.clock;
  Queue* queue = nullptr;
  try {
    // Never deleted, on purpose: see the header.
    queue = new Queue(direct, limits);
  } catch (...) {
    SetOutput(std::move(direct));  // no writer: the log goes on without a queue
    throw;
  }
  through_queue.sink = [queue](std::string_view line) { queue->Push(line); };
  SetOutput(std::move(through_queue));
  return *queue;
}

}  // namespace base::log
