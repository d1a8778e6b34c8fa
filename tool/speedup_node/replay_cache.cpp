#include "tool/speedup_node/replay_cache.h"

#include <functional>
#include <string>
#include <string_view>

namespace speedup_node {
namespace {

// The fields joined by NUL, which none of them may hold, with the number of
// hops first: no two requests give one text.
uint64_t HashOf(const NodeRequest& request) {
  std::string text = SessionKey(request.session);
  text += '\0';
  text += std::to_string(request.hops.size());
  for (const std::string& hop : request.hops) {
    text += '\0';
    text += hop;
  }
  text += '\0';
  text += request.dst;
  return std::hash<std::string_view>{}(text);
}

}  // namespace

bool ReplayCache::FirstSeen(const NodeRequest& request, base::MonoTime now) {
  const uint64_t hash = HashOf(request);
  std::lock_guard<std::mutex> lock(mu_);
  Forget(now);
  if (seen_.contains(hash)) return false;
  if (limits_.capacity == 0) return true;
  while (by_age_.size() >= limits_.capacity) {
    seen_.erase(by_age_.front().first);
    by_age_.pop_front();
  }
  seen_.insert(hash);
  by_age_.emplace_back(hash, now);
  return true;
}

size_t ReplayCache::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return by_age_.size();
}

void ReplayCache::Forget(base::MonoTime now) {
  while (!by_age_.empty() && now - by_age_.front().second >= limits_.keep) {
    seen_.erase(by_age_.front().first);
    by_age_.pop_front();
  }
}

}  // namespace speedup_node
