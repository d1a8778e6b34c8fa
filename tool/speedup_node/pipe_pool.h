// The pipes that the relays of one loop splice through (base/splice.h).
//
// A relay holds a pipe only while bytes flow through it, so a few pipes
// serve many relays, and an idle relay holds none. At most `cap` pipes
// exist at once, each made when it is first needed; while all are in use,
// or none can be made, relays copy instead. For one thread: no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/splice.h"

namespace speedup_node {

class PipePool {
 public:
  // At most `cap` pipes, each asked to hold `pipe_bytes` (0: the system's
  // default size).
  explicit PipePool(size_t cap, size_t pipe_bytes = 0);
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;

  // An empty pipe, or null when `cap` pipes are in use or the system gives
  // no new one (descriptors short, say; asked again a second later).
  std::unique_ptr<base::Pipe> Get();
  // Takes back a pipe that Get gave, for the next Get. One that still
  // holds bytes is closed instead: they belong to the flow that put them
  // there.
  void Put(std::unique_ptr<base::Pipe> pipe) noexcept;

  // Pipes that exist, in use or waiting for use; of those, the ones given
  // out and not yet taken back.
  size_t Made() const { return made_; }
  size_t InUse() const { return made_ - idle_.size(); }
  size_t Cap() const { return cap_; }

 private:
  const size_t cap_;
  const size_t pipe_bytes_;
  size_t made_ = 0;
  std::vector<std::unique_ptr<base::Pipe>> idle_;  // reserved for cap_: Put never allocates
  base::MonoTime retry_{};                         // no pipe is made before it
};

}  // namespace speedup_node
