/*
 * One thread takes jobs in the order they were posted and resolves them outside the lock, so Post
 * waits at most for a queue operation and not for a lookup. Nothing clears the stop flag, so a
 * stopped worker cannot be started again and later posts are dropped without calling `deliver`.
 */
#include "tool/speedup_node/lookup_worker.h"

#include <new>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/resolver.h"

namespace speedup_node {

base::Result<std::unique_ptr<LookupWorker>> LookupWorker::Start() {
  std::unique_ptr<LookupWorker> worker(new LookupWorker());
  try {
    // The thread keeps a bare pointer: moving the unique_ptr out leaves the worker at its address,
    // and the destructor joins before the members go.
    worker->thread_ = std::thread([w = worker.get()] { w->Run(); });
  } catch (const std::system_error& e) {
    return {nullptr, base::Errorf("cannot start the lookup thread: %s", e.what())};
  }
  return {std::move(worker), base::Error()};
}

LookupWorker::~LookupWorker() {
  Stop();
}

void LookupWorker::Post(std::string host, base::MonoTime deadline, Deliver deliver) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    jobs_.push_back(Job{std::move(host), deadline, std::move(deliver)});
  }
  work_.notify_one();
}

void LookupWorker::Stop() {
  std::lock_guard<std::mutex> stop_lock(stop_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    jobs_.clear();
  }
  work_.notify_one();
  // Joined under `stop_mu_`, so a second caller returns only once the thread has ended. `deliver`
  // must not call Stop, as the thread would join itself.
  if (thread_.joinable()) thread_.join();
}

void LookupWorker::Run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    LookupAnswer answer;
    if (base::MonoNow() >= job.deadline) {
      answer.err =
          base::Error::Wrap(base::ErrDeadlineExceeded,
                            "lookup " + job.host + ": " + base::ErrDeadlineExceeded.Message());
    } else {
      answer = base::Resolve(job.host, job.deadline);
    }
    try {
      job.deliver(std::move(answer));
    } catch (const std::bad_alloc&) {
      // The asker's own deadline ends its wait.
    }
  }
}

}  // namespace speedup_node
