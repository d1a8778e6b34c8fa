/*
 * Hands a heap-allocated body to a new detached pthread, which runs and then destroys it.
 * StartThread keeps ownership until the thread exists, so a failed start destroys the body unrun.
 */
#include "tool/speedup_node/detached_thread.h"

#include <pthread.h>

#include <exception>

#include "base/error_text.h"
#include "base/log.h"

namespace speedup_node::detail {
namespace {

void* RunBody(void* arg) {
  std::unique_ptr<ThreadBody> body(static_cast<ThreadBody*>(arg));
  // The inner handlers can themselves run out of memory while logging, and a handler beside them
  // would not catch that; the outer try does, so nothing escapes the thread's entry function.
  try {
    try {
      body->Run();
    } catch (const std::bad_alloc&) {
      base::log::Warnf("a connection ended early: out of memory");
    } catch (const std::exception& e) {
      base::log::Errorf("a connection ended early: %s", e.what());
    }
  } catch (const std::bad_alloc&) {
    // No memory for the line either; the connection has ended all the same.
  }
  return nullptr;
}

}  // namespace

base::Error StartThread(std::unique_ptr<ThreadBody> body, size_t stack_bytes) {
  pthread_attr_t attr;
  if (const int err = pthread_attr_init(&attr); err != 0) {
    return base::Error::New("cannot start a thread: " + base::ErrnoText(err));
  }
  // After the first failure the later steps are skipped, but the attributes are still destroyed.
  int err = pthread_attr_setstacksize(&attr, stack_bytes);
  if (err == 0) err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (err == 0) err = pthread_create(&thread, &attr, RunBody, body.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return base::Error::New("cannot start a thread: " + base::ErrnoText(err));
  (void)body.release();  // the thread owns it now
  return base::Error();
}

}  // namespace speedup_node::detail
