// ScriptConn: an in-memory Conn for tests. Reads play back a script of data
// and errors; writes are recorded. Nothing touches the network, so a test
// can stage exact read boundaries, short reads and failures.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/conn.h"

namespace base::testutil {

class ScriptConn final : public Conn {
 public:
  ScriptConn() = default;
  explicit ScriptConn(std::span<const uint8_t> bytes) { AddData(bytes); }

  // Queues bytes for later Reads, and `err` to come back together with the
  // last of them. One Read never crosses from one AddData into the next, so
  // each call marks a boundary the reader will see.
  ScriptConn& AddData(std::string_view bytes, Error err = Error()) {
    if (!bytes.empty() || err) steps_.push_back({std::string(bytes), std::move(err)});
    return *this;
  }
  ScriptConn& AddData(std::span<const uint8_t> bytes, Error err = Error()) {
    return AddData(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                   std::move(err));
  }
  // Queues an error; the Read that reaches it returns it once, with n == 0.
  ScriptConn& AddError(Error err) { return AddData(std::string_view(), std::move(err)); }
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
    if (steps_.empty() || read_closed_) return {0, ErrEOF};
    Step& step = steps_.front();
    size_t n = std::min(b.size(), step.data.size() - step.offset);
    if (max_read_ != 0) n = std::min(n, max_read_);
    if (n > 0) std::memcpy(b.data(), step.data.data() + step.offset, n);
    step.offset += n;
    if (step.offset < step.data.size()) return {n, Error()};
    Error err = std::move(step.err);
    steps_.pop_front();
    return {n, err};
  }

  IoResult Write(std::span<const uint8_t> b) override {
    if (closed_) return {0, ErrClosed};
    size_t n = b.size();
    if (write_error_ && written_.size() + n > write_limit_) n = write_limit_ - written_.size();
    const std::string_view accepted(reinterpret_cast<const char*>(b.data()), n);
    written_.append(accepted);
    write_calls_.emplace_back(accepted);
    if (n < b.size()) return {n, write_error_};
    return {n, Error()};
  }

  Error Close() override {
    if (closed_) return ErrClosed;
    closed_ = true;
    return Error();
  }
  Error CloseWrite() override {
    write_closed_ = true;
    return closed_ ? ErrClosed : Error();
  }
  Error CloseRead() override {
    read_closed_ = true;
    return closed_ ? ErrClosed : Error();
  }
  Error CloseReset() override { return Close(); }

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
  // Each write call's accepted bytes, in order.
  const std::vector<std::string>& WriteCalls() const { return write_calls_; }
  int Reads() const { return reads_; }
  size_t LargestRead() const { return largest_read_; }
  bool Closed() const { return closed_; }
  bool WriteClosed() const { return write_closed_; }
  // Scripted bytes no Read has taken yet.
  std::string Unread() const {
    std::string rest;
    for (const Step& s : steps_) rest.append(s.data, s.offset, std::string::npos);
    return rest;
  }
  Time ReadDeadline() const { return read_deadline_; }
  Time WriteDeadline() const { return write_deadline_; }

  NetAddr local{"127.0.0.1", 40000};
  NetAddr remote{"127.0.0.1", 10300};

 private:
  struct Step {
    std::string data;
    Error err;  // returned with the last byte of `data`, or alone
    size_t offset = 0;
  };
  std::deque<Step> steps_;
  size_t max_read_ = 0;
  std::string written_;
  std::vector<std::string> write_calls_;
  size_t write_limit_ = 0;
  Error write_error_;
  int reads_ = 0;
  size_t largest_read_ = 0;
  bool closed_ = false, read_closed_ = false, write_closed_ = false;
  Time read_deadline_{}, write_deadline_{};
};

}  // namespace base::testutil
