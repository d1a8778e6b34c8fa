/*
 * Lifts a soft limit to its hard limit, and reports the old one if the system refuses.
 */
#include "base/rlimit.h"

namespace base {

rlim_t RaiseSoftLimit(int resource) {
  rlimit lim{};
  if (getrlimit(resource, &lim) != 0) return RLIM_INFINITY;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(resource, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

}  // namespace base
