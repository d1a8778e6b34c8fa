// A growable byte buffer that keeps its capacity across Reset, so a pooled
// buffer stops allocating once it has grown to the size of its packets.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace base {

class Buffer {
 public:
  // Appends bytes. An in-memory buffer always takes them; the error is the
  // hook for a sink that may refuse.
  Error Write(std::span<const uint8_t> bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return Error();
  }

  std::span<uint8_t> Bytes() { return data_; }
  std::span<const uint8_t> Bytes() const { return data_; }
  size_t Len() const { return data_.size(); }
  size_t Cap() const { return data_.capacity(); }

  // Empties the buffer (length 0) and keeps its capacity.
  void Reset() { data_.clear(); }

 private:
  std::vector<uint8_t> data_;
};

}  // namespace base
