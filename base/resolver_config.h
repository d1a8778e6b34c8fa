// The system resolver's configuration as c-ares options.
//
// The C library's resolver takes four options of resolv.conf that shape a
// lookup: `timeout:n` (seconds a try waits), `attempts:n` (tries per name
// server), `rotate` (each lookup starts at the next name server) and
// `ndots:n` (how many dots make a name absolute before the search list).
// c-ares 1.18 reads its own `retrans:` and `retry:` instead of the first
// two, and spreads the queries of one lookup over the servers for
// `rotate`. This reads the four as the C library does and turns them into
// c-ares options, so that every user of c-ares in the program (the blocking
// resolver, and event loops that drive c-ares themselves) starts its
// channels the same way.
#pragma once

#include <ares.h>

#include <optional>
#include <string_view>

namespace base {

// The options that were given; an absent one leaves c-ares's own default.
struct ResolverOptions {
  std::optional<int> timeout_seconds;  // 0 to 30
  std::optional<int> attempts;         // 0 to 5
  std::optional<int> ndots;            // 0 to 15
  bool rotate = false;
};

// The options of `resolv_conf` (the file's text: every "options" line in
// order), then those of `res_options` (the RES_OPTIONS environment
// variable, words as on an options line) on top. A later value wins.
// Numbers read as the C library reads them: digits up to the first other
// character (none is 0), negative values as 0, larger ones cut to the
// maximum above. Other words are left to c-ares.
ResolverOptions ParseResolverOptions(std::string_view resolv_conf, std::string_view res_options);

// ParseResolverOptions of /etc/resolv.conf and RES_OPTIONS. A file that
// cannot be read gives no options, as it gives c-ares none.
ResolverOptions SystemResolverOptions();

// The options and the mask for ares_init_options. A timeout of 0 waits a
// second, as the C library's shortest wait; 0 attempts make one try, as
// c-ares makes at least one. With `rotate`, c-ares's own spreading is
// turned off: RotateServers does what the C library does.
struct AresInit {
  ares_options options{};
  int optmask = 0;
};
AresInit ToAresInit(const ResolverOptions& resolver);

// Rotates the channel's name servers so that the one at `turn` (modulo
// their count) is asked first. Returns an ARES_ status.
int RotateServers(ares_channel channel, unsigned turn);

}  // namespace base
