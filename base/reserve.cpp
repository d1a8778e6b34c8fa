#include "base/reserve.h"

#include <new>

namespace base {

Error ReserveExactly(std::string& text, size_t room) {
  if (room <= text.capacity()) return Error();
  try {
    // An empty string's reserve asks for exactly what it is told (beyond
    // the few bytes it holds in itself).
    std::string grown;
    grown.reserve(room);
    grown.append(text);
    text.swap(grown);
  } catch (const std::bad_alloc&) {
    return ErrNoMemory;
  }
  return Error();
}

}  // namespace base
