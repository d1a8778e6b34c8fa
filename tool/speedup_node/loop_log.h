// Lines written from the node's event loops. Without memory for a line the
// line is lost, never the loop or the relays it holds.
#pragma once

#include <new>
#include <string_view>

#include "base/format.h"
#include "base/log.h"

namespace speedup_node {

template <class... A>
void LoopLog(base::log::Level level, std::string_view format, const A&... args) noexcept {
  try {
    base::log::Write(level, base::Sprintf(format, args...));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace speedup_node
