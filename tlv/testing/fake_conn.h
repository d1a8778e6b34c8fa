// Test-only connections: a scripted peer that hands out prepared chunks
// (optionally with an error) and records every write.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/error.h"
#include "tlv/testing/bytes.h"

namespace fakes {

class ScriptedConn final : public base::Conn {
 public:
  // One step of the peer: its bytes, then `err` returned together with the
  // last of them (or alone when there are no bytes). When the script runs
  // out, reads return ErrEOF.
  struct Step {
    std::vector<uint8_t> bytes;
    base::Error err;
  };

  ScriptedConn() = default;
  explicit ScriptedConn(std::vector<uint8_t> bytes) { AddRead(std::move(bytes)); }

  void AddRead(std::vector<uint8_t> bytes, base::Error err = base::Error()) {
    steps_.push_back(Step{std::move(bytes), std::move(err)});
  }
  // No read hands out more than `n` bytes, to exercise partial reads.
  void SetMaxChunk(size_t n) { max_chunk_ = n; }
  // The next write accepts only `n` bytes and returns `err`.
  void FailNextWrite(size_t n, base::Error err) {
    fail_write_ = true;
    fail_n_ = n;
    fail_err_ = std::move(err);
  }

  base::IoResult Read(std::span<uint8_t> b) override {
    ++reads_;
    if (steps_.empty()) return {0, base::ErrEOF};
    Step& step = steps_.front();
    const size_t n = std::min({b.size(), step.bytes.size() - offset_, max_chunk_});
    if (n > 0) std::memcpy(b.data(), step.bytes.data() + offset_, n);
    offset_ += n;
    if (offset_ < step.bytes.size()) return {n, base::Error()};
    base::Error err = std::move(step.err);
    steps_.pop_front();
    offset_ = 0;
    return {n, err};
  }

  base::IoResult Write(std::span<uint8_t> b) override {
    size_t n = b.size();
    base::Error err;
    if (fail_write_) {
      fail_write_ = false;
      n = std::min(fail_n_, b.size());
      err = fail_err_;
    }
    writes_.emplace_back(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    return {n, err};
  }

  base::Error Close() override {
    if (closed_) return base::ErrClosed;
    closed_ = true;
    return base::Error();
  }
  base::NetAddr LocalAddr() const override { return {"127.0.0.1", 40000}; }
  base::NetAddr RemoteAddr() const override { return {"127.0.0.1", 7000}; }
  base::Error SetDeadline(base::Time t) override {
    read_deadline_ = write_deadline_ = t;
    return base::Error();
  }
  base::Error SetReadDeadline(base::Time t) override {
    read_deadline_ = t;
    return base::Error();
  }
  base::Error SetWriteDeadline(base::Time t) override {
    write_deadline_ = t;
    return base::Error();
  }

  // Every write call, in order, as the bytes it accepted.
  const std::vector<std::vector<uint8_t>>& writes() const { return writes_; }
  // All accepted bytes, concatenated.
  std::vector<uint8_t> Written() const {
    std::vector<uint8_t> all;
    for (const auto& w : writes_) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  // Scripted bytes not yet read.
  std::vector<uint8_t> Unread() const {
    std::vector<uint8_t> rest;
    for (size_t i = 0; i < steps_.size(); ++i) {
      const auto& bytes = steps_[i].bytes;
      rest.insert(rest.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i == 0 ? offset_ : 0),
                  bytes.end());
    }
    return rest;
  }
  int reads() const { return reads_; }
  bool closed() const { return closed_; }
  base::Time read_deadline() const { return read_deadline_; }
  base::Time write_deadline() const { return write_deadline_; }

 private:
  std::deque<Step> steps_;
  size_t offset_ = 0;
  size_t max_chunk_ = SIZE_MAX;
  bool fail_write_ = false;
  size_t fail_n_ = 0;
  base::Error fail_err_;
  std::vector<std::vector<uint8_t>> writes_;
  int reads_ = 0;
  bool closed_ = false;
  base::Time read_deadline_{}, write_deadline_{};
};

}  // namespace fakes
