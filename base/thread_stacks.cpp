#include "base/thread_stacks.h"

#include <pthread.h>

namespace base {

void FixThreadStacks(size_t bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  // Where this fails, threads keep the C library's own choice.
  if (pthread_attr_setstacksize(&attr, bytes) == 0) (void)pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

}  // namespace base
