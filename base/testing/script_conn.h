// ScriptConn: an in-memory Conn for tests. Reads play back a script of data
// and errors; writes are recorded. Nothing touches the network, so a test
// can stage exact read boundaries, short reads and failures.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "base/conn.h"

namespace base::testutil {

class ScriptConn final : public Conn {
 public:
  // Queues bytes for later Reads. One Read never crosses from one AddData
  // into the next, so each call marks a boundary the reader will see.
  ScriptConn& AddData(std::string_view bytes) {
    if (!bytes.empty()) steps_.push_back({std::string(bytes), Error()});
    return *this;
  }
  // Queues an error; the Read that reaches it returns it once, with n == 0.
  ScriptConn& AddError(Error err) {
    steps_.push_back({std::string(), std::move(err)});
    return *this;
  }
  // Caps the bytes one Read returns (0: no cap), to imitate short reads.
  ScriptConn& SetMaxRead(size_t n) {
    max_read_ = n;
    return *this;
  }
  // Writes accept `limit` more bytes in total, then fail with `err` (with
  // the count of the bytes that still fitted).
  ScriptConn& FailWritesAfter(size_t limit, Error err) {
    write_limit_ = written_.size() + limit;
    write_error_ = std::move(err);
    return *this;
  }

  // When the script is used up, Reads return ErrEOF.
  IoResult Read(std::span<uint8_t> b) override {
    ++reads_;
    largest_read_ = std::max(largest_read_, b.size());
    if (closed_) return {0, ErrClosed};
    if (b.empty()) return {};
    if (steps_.empty()) return {0, ErrEOF};
    Step& step = steps_.front();
    if (step.data.empty()) {
      Error err = std::move(step.err);
      steps_.pop_front();
      return {0, err};
    }
    size_t n = std::min(b.size(), step.data.size() - step.offset);
    if (max_read_ != 0) n = std::min(n, max_read_);
    std::memcpy(b.data(), step.data.data() + step.offset, n);
    step.offset += n;
    if (step.offset == step.data.size()) steps_.pop_front();
    return {n, Error()};
  }

  IoResult Write(std::span<uint8_t> b) override {
    if (closed_) return {0, ErrClosed};
    size_t n = b.size();
    if (write_error_ && written_.size() + n > write_limit_) n = write_limit_ - written_.size();
    written_.append(reinterpret_cast<const char*>(b.data()), n);
    ++writes_;
    if (n < b.size()) return {n, write_error_};
    return {n, Error()};
  }

  Error Close() override {
    ++closes_;
    if (closed_) return ErrClosed;
    closed_ = true;
    return Error();
  }

  NetAddr LocalAddr() const override { return local; }
  NetAddr RemoteAddr() const override { return remote; }
  Error SetDeadline(Time t) override {
    read_deadline_ = write_deadline_ = t;
    return Error();
  }
  Error SetReadDeadline(Time t) override {
    read_deadline_ = t;
    return Error();
  }
  Error SetWriteDeadline(Time t) override {
    write_deadline_ = t;
    return Error();
  }

  // What the code under test did.
  const std::string& Written() const { return written_; }
  int Reads() const { return reads_; }
  int Writes() const { return writes_; }
  size_t LargestRead() const { return largest_read_; }
  int Closes() const { return closes_; }
  bool Closed() const { return closed_; }
  bool ScriptDone() const { return steps_.empty(); }
  Time ReadDeadline() const { return read_deadline_; }
  Time WriteDeadline() const { return write_deadline_; }

  NetAddr local{"127.0.0.1", 40000};
  NetAddr remote{"127.0.0.1", 10300};

 private:
  struct Step {
    std::string data;  // empty: an error step
    Error err;
    size_t offset = 0;
  };
  std::deque<Step> steps_;
  size_t max_read_ = 0;
  std::string written_;
  size_t write_limit_ = 0;
  Error write_error_;
  int reads_ = 0, writes_ = 0, closes_ = 0;
  size_t largest_read_ = 0;
  bool closed_ = false;
  Time read_deadline_{}, write_deadline_{};
};

}  // namespace base::testutil
