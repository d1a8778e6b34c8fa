/*
 * Checks the option parser, its conversion to c-ares settings and the server rotation. The first
 * two work on plain values; the rotation test needs a real channel, but starts no query on it, so
 * no name server has to answer.
 */
#include "base/resolver_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace base {
namespace {

// One input pair and the options expected from it. The optionals keep an absent option apart from
// one given as 0, which the parser must not confuse.
struct ParseCase {
  const char* name;
  std::string resolv_conf;
  std::string res_options;
  std::optional<int> timeout, attempts, ndots;
  bool rotate;
};

TEST(ParseResolverOptions, ReadsTheFourOptionsAsTheCLibraryDoes) {
  const std::optional<int> none;
  // Each row isolates one rule. In the row on digits, "2s" stops at the s and gives 2, while "x"
  // and the empty value have no digits and give 0, not none.
  const ParseCase cases[] = {
      {"no options line", "nameserver 10.0.0.1\nsearch example.test\n", "", none, none, none,
       false},
      {"all four", "nameserver 10.0.0.1\noptions timeout:1 attempts:1 rotate ndots:2\n", "", 1, 1,
       2, true},
      {"tab after the keyword, tabs between words", "options\ttimeout:2\tndots:3", "", 2, none, 3,
       false},
      {"later lines win", "options timeout:1 attempts:3\noptions timeout:4\n", "", 4, 3, none,
       false},
      {"later words win", "options ndots:1 ndots:5\n", "", none, none, 5, false},
      {"RES_OPTIONS on top of the file", "options timeout:1 attempts:1\n", "attempts:2 rotate", 1,
       2, none, true},
      {"bounds of the C library", "options timeout:99 attempts:9 ndots:40\n", "", 30, 5, 15, false},
      {"negative values count as 0", "options timeout:-3 attempts:-1 ndots:-2\n", "", 0, 0, 0,
       false},
      {"digits up to the first other character", "options timeout:2s attempts:x ndots:\n", "", 2, 0,
       0, false},
      {"matched by their beginning", "options rotated timeout:3x\n", "", 3, none, none, true},
      {"keyword not at the line's start", " options timeout:1\n#options attempts:1\n", "", none,
       none, none, false},
      {"keyword without a blank after it", "optionstimeout:1\noptions\n", "", none, none, none,
       false},
      {"words c-ares reads by itself are left to it", "options retrans:1 retry:1 edns0\n", "", none,
       none, none, false},
      {"no final line end", "options attempts:4", "", none, 4, none, false},
  };
  for (const ParseCase& c : cases) {
    // Names the row in a failure message, since the checks below are shared by all rows.
    SCOPED_TRACE(c.name);
    const ResolverOptions got = ParseResolverOptions(c.resolv_conf, c.res_options);
    EXPECT_EQ(got.timeout_seconds, c.timeout);
    EXPECT_EQ(got.attempts, c.attempts);
    EXPECT_EQ(got.ndots, c.ndots);
    EXPECT_EQ(got.rotate, c.rotate);
  }
}

TEST(ToAresInit, PassesOnlyWhatWasGiven) {
  // With no mask bit set, c-ares ignores these option fields and keeps its own settings.
  const AresInit none = ToAresInit(ResolverOptions{});
  EXPECT_EQ(none.optmask, 0);

  // The values follow the field order: timeout, attempts, ndots, rotate. The 2 seconds come out as
  // 2000 milliseconds.
  const AresInit all = ToAresInit(ResolverOptions{2, 3, 4, true});
  EXPECT_EQ(all.optmask, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_NOROTATE);
  EXPECT_EQ(all.options.timeout, 2000);
  EXPECT_EQ(all.options.tries, 3);
  EXPECT_EQ(all.options.ndots, 4);

  // The C library waits at least a second; c-ares makes at least one try.
  const AresInit zeros = ToAresInit(ResolverOptions{0, 0, 0, false});
  // A zero still counts as given, so three bits are set; only the rotation bit is missing, because
  // rotate is false.
  EXPECT_EQ(zeros.optmask, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS);
  EXPECT_EQ(zeros.options.timeout, 1000);
  EXPECT_EQ(zeros.options.tries, 1);
  EXPECT_EQ(zeros.options.ndots, 0);
}

TEST(RotateServers, EachTurnStartsAtTheNextServer) {
  ASSERT_EQ(ares_library_init(ARES_LIB_INIT_ALL), ARES_SUCCESS);
  ares_channel channel = nullptr;
  ares_options options{};
  ASSERT_EQ(ares_init_options(&channel, &options, 0), ARES_SUCCESS);
  // Replaces whatever servers the machine's configuration gave, so the expected order is known.
  // The odd port on the third shows that ports move with their addresses.
  ASSERT_EQ(ares_set_servers_ports_csv(channel, "10.0.0.1:53,10.0.0.2:53,10.0.0.3:5353"),
            ARES_SUCCESS);
  // Reads the order back from the channel itself, so the checks see what c-ares stored. The list
  // it hands out belongs to the caller and is freed here.
  auto in_order = [&channel] {
    ares_addr_port_node* servers = nullptr;
    if (ares_get_servers_ports(channel, &servers) != ARES_SUCCESS) return std::string("error");
    std::string out;
    for (const ares_addr_port_node* s = servers; s != nullptr; s = s->next) {
      char ip[64] = {};
      inet_ntop(s->family, &s->addr, ip, sizeof ip);
      out += std::string(out.empty() ? "" : ",") + ip + ":" + std::to_string(s->udp_port);
    }
    ares_free_data(servers);
    return out;
  };
  // Turn 0 writes the same order back, showing that the copying and relinking lose no server.
  EXPECT_EQ(RotateServers(channel, 0), ARES_SUCCESS);
  EXPECT_EQ(in_order(), "10.0.0.1:53,10.0.0.2:53,10.0.0.3:5353");
  // A turn counts from the order the channel holds now, not from the first one; another turn of 1
  // would start at 10.0.0.3.
  EXPECT_EQ(RotateServers(channel, 4), ARES_SUCCESS);  // 4 % 3: one step
  EXPECT_EQ(in_order(), "10.0.0.2:53,10.0.0.3:5353,10.0.0.1:53");
  ares_destroy(channel);
}

}  // namespace
}  // namespace base
