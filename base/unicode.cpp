#include "base/unicode.h"

#include <algorithm>
#include <iterator>

namespace base {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range kGraphicRanges[] = {
#include "base/graphic_ranges.inc"
};

// The binary search below is only correct on a sorted table of disjoint
// ranges; a gap between neighbours also shows the generator merged them.
constexpr bool SortedWithGaps() {
  for (size_t i = 0; i < std::size(kGraphicRanges); ++i) {
    if (kGraphicRanges[i].first > kGraphicRanges[i].last) return false;
    if (i > 0 && kGraphicRanges[i - 1].last + 1 >= kGraphicRanges[i].first) return false;
  }
  return kGraphicRanges[std::size(kGraphicRanges) - 1].last <= 0x10FFFF;
}
static_assert(SortedWithGaps());

}  // namespace

bool IsGraphic(char32_t r) {
  // Nearly all quoted text is ASCII or Latin-1; answer it without the search.
  // Below U+0100 only U+00A0 (no-break space) and U+00AD (soft hyphen) fall
  // outside the C0 and C1 controls and DEL and still are not graphic.
  if (r < 0x100) {
    if (r < 0x80) return r >= 0x20 && r != 0x7F;
    return r >= 0xA1 && r != 0xAD;
  }
  // The first range that ends at or after r is the only one that can hold it.
  const Range* range = std::lower_bound(
      std::begin(kGraphicRanges), std::end(kGraphicRanges), r,
      [](const Range& candidate, char32_t value) { return candidate.last < value; });
  return range != std::end(kGraphicRanges) && range->first <= r;
}

bool IsSpaceSeparator(char32_t r) {
  switch (r) {
    case 0x0020:
    case 0x00A0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace base
