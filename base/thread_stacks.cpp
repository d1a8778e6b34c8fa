#include "base/thread_stacks.h"

#include <pthread.h>
#include <sys/resource.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/small_file.h"

namespace base {

namespace {

// The end of the mapping that holds `address`, from /proc/self/maps; 0 when
// it cannot be told.
uintptr_t MappingEnd(uintptr_t address) {
  const std::optional<std::string> maps = ReadSmallFile("/proc/self/maps", 256 << 10);
  if (!maps) return 0;
  std::string_view rest = *maps;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    uintptr_t from = 0, to = 0;
    const char* p = line.data();
    const char* end = p + line.size();
    auto [after_from, e1] = std::from_chars(p, end, from, 16);
    if (e1 != std::errc() || after_from == end || *after_from != '-') continue;
    auto [after_to, e2] = std::from_chars(after_from + 1, end, to, 16);
    if (e2 != std::errc()) continue;
    if (from <= address && address < to) return to;
  }
  return 0;
}

}  // namespace

size_t StackRoomLeft() {
  rlimit stack{};
  if (getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const rlim_t limit = stack.rlim_cur;
  // The kernel lets the stack grow down to the limit below the top of its
  // mapping, arguments and environment included.
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t top = MappingEnd(here);
  if (top == 0) return SIZE_MAX;
  if (top - here >= limit) return 0;
  return limit - (top - here);
}

void FixThreadStacks(size_t bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  // Where this fails, threads keep the C library's own choice.
  if (pthread_attr_setstacksize(&attr, bytes) == 0) (void)pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

}  // namespace base
