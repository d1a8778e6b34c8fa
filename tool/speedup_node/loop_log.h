// Lines written from the node's event loops. Without memory for a line the
// line is lost, never the loop or the relays it holds.
#pragma once

#include <new>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/log.h"

namespace speedup_node {

// The loop thread's buffer for the message of its next line: one for all
// lines of a thread, whatever their arguments.
inline std::string& LoopLogMessage() {
  thread_local std::string message;
  return message;
}

// A relay logs a line as it ends, so the message is made in a buffer the
// loop keeps, not in one allocated per line.
template <class... A>
void LoopLog(base::log::Level level, std::string_view format, const A&... args) noexcept {
  if (!base::log::Enabled(level)) return;
  std::string& message = LoopLogMessage();
  constexpr size_t kKeptBytes = 4096;  // a longer one is not kept for the next
  try {
    message.clear();
    base::AppendF(message, format, args...);
    base::log::Write(level, message);
  } catch (const std::bad_alloc&) {
  }
  if (message.capacity() > kKeptBytes) std::string().swap(message);
}

}  // namespace speedup_node
