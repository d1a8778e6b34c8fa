/*
 * Turns resolver option text into c-ares settings in two steps: parsing fills optionals that
 * record whether a value was given, and conversion sets a mask bit only for those present.
 * Rotation is separate, since it reorders the servers a live channel already holds.
 */
#include "base/resolver_config.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/small_file.h"

namespace base {
namespace {

// The C library's bounds.
constexpr int kMaxTimeoutSeconds = 30;
constexpr int kMaxAttempts = 5;
constexpr int kMaxNdots = 15;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// atoi's reading of a word that follows "name:": an optional sign, then
// digits up to the first other character.
int LeadingNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Capping at every digit keeps a long number from overflowing: 99999999999 stays at 1000000,
    // which the caller's bound then cuts further.
    value = std::min<long long>(value * 10 + (c - '0'), 1000000);
  }
  return static_cast<int>(negative ? -value : value);
}

int Bounded(int value, int max) {
  return std::clamp(value, 0, max);
}

// The words of one options line (or of RES_OPTIONS).
void ApplyWords(std::string_view words, ResolverOptions& out) {
  while (!words.empty()) {
    while (!words.empty() && IsBlank(words.front())) words.remove_prefix(1);
    size_t end = 0;
    while (end < words.size() && !IsBlank(words[end])) ++end;
    const std::string_view word = words.substr(0, end);
    words.remove_prefix(end);
    // Matched by their beginning, as both the C library and c-ares do.
    auto value_of = [word](std::string_view name) -> std::optional<int> {
      // No match differs from a value of 0: "ndots:" alone matches and gives 0, while "ndots"
      // gives nothing.
      if (word.substr(0, name.size()) != name) return std::nullopt;
      return LeadingNumber(word.substr(name.size()));
    };
    // Tests whether the word matched, not its number, so "timeout:0" is stored as 0.
    if (auto v = value_of("timeout:")) {
      out.timeout_seconds = Bounded(*v, kMaxTimeoutSeconds);
    } else if (auto a = value_of("attempts:")) {
      out.attempts = Bounded(*a, kMaxAttempts);
    } else if (auto n = value_of("ndots:")) {
      out.ndots = Bounded(*n, kMaxNdots);
    } else if (word.substr(0, 6) == "rotate") {
      out.rotate = true;
    }
  }
}

}  // namespace

ResolverOptions ParseResolverOptions(std::string_view resolv_conf, std::string_view res_options) {
  ResolverOptions out;
  constexpr std::string_view kKeyword = "options";
  while (!resolv_conf.empty()) {
    const size_t eol = resolv_conf.find('\n');
    const std::string_view line = resolv_conf.substr(0, eol);
    // The last line may lack a newline; adding 1 to npos would wrap to 0, remove nothing and loop
    // forever.
    resolv_conf.remove_prefix(eol == std::string_view::npos ? resolv_conf.size() : eol + 1);
    // The keyword starts the line and a blank follows it.
    if (line.size() > kKeyword.size() && line.substr(0, kKeyword.size()) == kKeyword &&
        IsBlank(line[kKeyword.size()])) {
      ApplyWords(line.substr(kKeyword.size()), out);
    }
  }
  // Applied last, so the environment's words override the file's.
  ApplyWords(res_options, out);
  return out;
}

ResolverOptions SystemResolverOptions() {
  const std::optional<std::string> text = ReadSmallFile("/etc/resolv.conf");
  const char* env = std::getenv("RES_OPTIONS");
  return ParseResolverOptions(text.value_or(""), env != nullptr ? env : "");
}

AresInit ToAresInit(const ResolverOptions& resolver) {
  AresInit init;
  if (resolver.timeout_seconds) {
    // c-ares takes milliseconds here: 2 becomes 2000, and 0 is raised to 1 and becomes 1000.
    init.options.timeout = std::max(*resolver.timeout_seconds, 1) * 1000;
    init.optmask |= ARES_OPT_TIMEOUTMS;
  }
  if (resolver.attempts) {
    init.options.tries = std::max(*resolver.attempts, 1);
    init.optmask |= ARES_OPT_TRIES;
  }
  if (resolver.ndots) {
    init.options.ndots = *resolver.ndots;
    init.optmask |= ARES_OPT_NDOTS;
  }
  if (resolver.rotate) init.optmask |= ARES_OPT_NOROTATE;
  return init;
}

int RotateServers(ares_channel channel, unsigned turn) {
  ares_addr_port_node* servers = nullptr;
  if (int rc = ares_get_servers_ports(channel, &servers); rc != ARES_SUCCESS) return rc;
  std::vector<ares_addr_port_node> list;
  // Nodes are copied by value, so they outlive the list freed below, though their next pointers do
  // not.
  for (const ares_addr_port_node* s = servers; s != nullptr; s = s->next) list.push_back(*s);
  ares_free_data(servers);
  // Nothing to reorder, and an empty list would make the modulo below divide by zero.
  if (list.size() < 2) return ARES_SUCCESS;
  // With three servers A, B, C, turn 4 gives 4 % 3 = 1, and the order becomes B, C, A.
  std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(turn % list.size()),
              list.end());
  // Relinked only after the rotation, when the elements have their final places; the copied
  // pointers still lead into freed memory.
  for (size_t i = 0; i < list.size(); ++i)
    list[i].next = i + 1 < list.size() ? &list[i + 1] : nullptr;
  return ares_set_servers_ports(channel, list.data());
}

}  // namespace base
