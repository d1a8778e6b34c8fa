#include "tool/speedup_node/replay_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace speedup_node {
namespace {

using std::chrono::seconds;

const std::string kSession = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kSessionUpper = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
const std::string kOther = "11111111-2222-4333-8444-555555555555";

NodeRequest Req(const std::string& session, std::vector<std::string> hops, std::string dst) {
  return NodeRequest{session, std::move(hops), std::move(dst)};
}

struct Step {
  const char* name;
  NodeRequest request;
  int at;  // seconds from the start
  bool first_seen;
};

void Play(ReplayCache& cache, const std::vector<Step>& steps) {
  const base::MonoTime start = base::MonoNow();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(cache.FirstSeen(s.request, start + seconds(s.at)), s.first_seen);
  }
}

TEST(ReplayCache, KnowsARequestBySessionHopsAndDestinationTogether) {
  ReplayCache cache(ReplayLimits{.capacity = 100, .keep = seconds(60)});
  const std::vector<std::string> two = {"127.0.0.1:10300", "192.0.2.1:80"};
  const std::vector<std::string> one = {"192.0.2.1:80"};
  Play(
      cache,
      {
          {"entry", Req(kSession, two, "192.0.2.1:80"), 0, true},
          {"entry again", Req(kSession, two, "192.0.2.1:80"), 1, false},
          {"entry again, id in upper case", Req(kSessionUpper, two, "192.0.2.1:80"), 1, false},
          {"the node as its own next hop: fewer hops", Req(kSession, one, "192.0.2.1:80"), 1, true},
          {"the exit's request again", Req(kSession, one, "192.0.2.1:80"), 2, false},
          {"another destination", Req(kSession, two, "192.0.2.2:80"), 2, true},
          {"another session", Req(kOther, two, "192.0.2.1:80"), 2, true},
          {"hops split otherwise",
           Req(kOther, {"127.0.0.1:10300", "192.0.2.1:80", "192.0.2.1:80"}, "x:1"), 2, true},
          {"the last hop as destination", Req(kOther, {"127.0.0.1:10300"}, "192.0.2.1:80"), 2,
           true},
      });
  EXPECT_EQ(cache.Size(), 6u);
}

TEST(ReplayCache, ForgetsAfterItsTimeAndBeyondItsCapacity) {
  ReplayCache cache(ReplayLimits{.capacity = 2, .keep = seconds(10)});
  const NodeRequest a = Req(kSession, {"192.0.2.1:80"}, "192.0.2.1:80");
  const NodeRequest b = Req(kSession, {"192.0.2.2:80"}, "192.0.2.2:80");
  const NodeRequest c = Req(kSession, {"192.0.2.3:80"}, "192.0.2.3:80");
  Play(cache, {
                  {"a", a, 0, true},
                  {"a replayed within its time", a, 9, false},
                  // The replay did not renew it.
                  {"a replayed once its time is over", a, 10, true},
                  {"b", b, 11, true},
                  {"c pushes out the oldest, a", c, 12, true},
                  {"a is new again, and pushes out b", a, 13, true},
                  {"c is still known", c, 13, false},
                  {"b is new again, and pushes out c", b, 14, true},
              });
  EXPECT_EQ(cache.Size(), 2u);
  Play(cache, {{"all forgotten after a quiet while", c, 60, true}});
  EXPECT_EQ(cache.Size(), 1u);
}

}  // namespace
}  // namespace speedup_node
