// A small event loop around a LoopResolver, for tests: it runs rounds as a
// program's loop would, and keeps every Done's result by lookup.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/loop_resolver.h"
#include "base/poller.h"

namespace base::testutil {

class ResolverLoop {
 public:
  using Outcome = Result<std::vector<SockAddr>>;

  // Leaves poller and resolver null, with `err` set, when either fails.
  explicit ResolverLoop(std::vector<std::string> name_servers) {
    auto [poller, perr] = Poller::New();
    if (perr) {
      err = perr;
      return;
    }
    poller_ = std::move(poller);
    auto [resolver, rerr] = LoopResolver::New(*poller_, std::move(name_servers));
    err = rerr;
    resolver_ = std::move(resolver);
  }

  Poller& poller() { return *poller_; }
  LoopResolver& resolver() { return *resolver_; }
  void DestroyResolver() { resolver_.reset(); }

  // Starts a lookup whose result lands in results[label]; calls[label]
  // counts its Done calls.
  LoopResolver::LookupId Start(const std::string& label, const std::string& host,
                               MonoTime deadline) {
    return resolver_->Start(host, deadline, [this, label](Outcome got) {
      ++calls[label];
      order.push_back(label);
      results[label] = std::move(got);
      if (auto then = after.find(label); then != after.end()) then->second();
    });
  }

  // Runs rounds until `until` holds or `limit` passes (a bound that only
  // catches a hang); false in the second case. Events with tags that are
  // not the resolver's are counted in foreign_events.
  bool RunUntil(const std::function<bool()>& until,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const MonoTime give_up = MonoNow() + limit;
    while (!until()) {
      if (MonoNow() >= give_up) return false;
      RunRound(give_up);
    }
    return true;
  }

  // One round: wait until the resolver's next deadline (at most `latest`),
  // hand it the events, then the time.
  void RunRound(MonoTime latest) {
    MonoTime next = resolver_->NextDeadline();
    if (next == MonoTime{} || next > latest) next = latest;
    std::array<Poller::Event, 16> events;
    const Poller::WaitResult waited = poller_->Wait(next, events);
    for (size_t i = 0; i < waited.count; ++i) {
      if (resolver_->IsMine(events[i].tag)) {
        resolver_->OnEvent(events[i]);
      } else {
        ++foreign_events;
      }
    }
    resolver_->OnTime(MonoNow());
  }

  Error err;
  std::map<std::string, Outcome> results;
  std::map<std::string, int> calls;
  std::vector<std::string> order;  // labels in the order their Done came
  // Run from inside the Done of a label, after its result is kept.
  std::map<std::string, std::function<void()>> after;
  int foreign_events = 0;

 private:
  std::unique_ptr<Poller> poller_;
  std::unique_ptr<LoopResolver> resolver_;
};

}  // namespace base::testutil
