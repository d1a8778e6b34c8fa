// A pool of reusable objects, safe for use from several threads. The pool
// may hand out a fresh object at any time; it keeps at most `max_idle`
// returned objects so a burst cannot pin memory for good.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace base {

template <class T>
class Pool {
 public:
  using Factory = std::function<std::unique_ptr<T>()>;

  explicit Pool(Factory make, size_t max_idle = 64) : make_(std::move(make)), max_idle_(max_idle) {}

  std::unique_ptr<T> Get() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> item = std::move(idle_.back());
        idle_.pop_back();
        return item;
      }
    }
    return make_();
  }

  void Put(std::unique_ptr<T> item) {
    if (!item) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(item));
  }

 private:
  Factory make_;
  size_t max_idle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

}  // namespace base
