// Name lookups for the serving loops, which must never wait on one: one
// thread of the node's own makes the system's lookups in turn, each within
// its deadline, and hands every answer to whoever asked, on the worker's
// thread (a loop then posts it to itself). A lookup costs the node no
// thread of its own, however many are asked for at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/address.h"
#include "base/clock.h"
#include "base/result.h"

namespace speedup_node {

using LookupAnswer = base::Result<std::vector<base::SockAddr>>;

class LookupWorker {
 public:
  // Called on the worker's thread with the answer.
  using Deliver = std::function<void(LookupAnswer)>;

  static base::Result<std::unique_ptr<LookupWorker>> Start();
  // Stops as Stop does.
  ~LookupWorker();
  LookupWorker(const LookupWorker&) = delete;
  LookupWorker& operator=(const LookupWorker&) = delete;

  // Looks up `host` by `deadline`. A lookup whose deadline has passed
  // before its turn is answered as timed out without asking.
  void Post(std::string host, base::MonoTime deadline, Deliver deliver);

  // Drops the lookups not yet started, lets the one under way end (by its
  // deadline, or at once on the process-wide stop request) and ends the
  // thread; safe to call more than once.
  void Stop();

 private:
  struct Job {
    std::string host;
    base::MonoTime deadline;
    Deliver deliver;
  };
  LookupWorker() = default;
  void Run();

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::mutex stop_mu_;  // serialises Stop
  std::thread thread_;
};

}  // namespace speedup_node
