#include "tool/speedup_node/pipe_pool.h"

#include <chrono>

namespace speedup_node {
namespace {

// After the system refused a pipe, how long relays copy before asking for
// one again: asking on every read would add a failing call to each.
constexpr std::chrono::seconds kRetryAfterFailure{1};

}  // namespace

PipePool::PipePool(size_t cap, size_t pipe_bytes) : cap_(cap), pipe_bytes_(pipe_bytes) {
  idle_.reserve(cap);
}

std::unique_ptr<base::Pipe> PipePool::Get() {
  if (!idle_.empty()) {
    std::unique_ptr<base::Pipe> pipe = std::move(idle_.back());
    idle_.pop_back();
    return pipe;
  }
  if (made_ >= cap_) return nullptr;
  if (retry_ != base::MonoTime{} && base::MonoNow() < retry_) return nullptr;
  auto [pipe, err] = base::Pipe::New(pipe_bytes_);
  if (err) {
    retry_ = base::MonoNow() + kRetryAfterFailure;
    return nullptr;
  }
  retry_ = base::MonoTime{};
  ++made_;
  return std::move(pipe);
}

void PipePool::Put(std::unique_ptr<base::Pipe> pipe) noexcept {
  if (!pipe) return;
  if (pipe->Empty() && idle_.size() < cap_) {
    idle_.push_back(std::move(pipe));
    return;
  }
  --made_;  // closes with `pipe`
}

}  // namespace speedup_node
