#include "base/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace base {

namespace {

void FillRandom(uint8_t* p, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = getrandom(p + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "uuid: reading the random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
}

// Random bytes drawn from the kernel a batch at a time: one system call
// serves many ids, which matters to a probe that dials in a tight loop.
// Each thread has its own batch, and a forked child starts without one so
// that it never repeats its parent's ids.
struct RandomBatch {
  uint8_t bytes[512];
  size_t used = sizeof bytes;
};
thread_local RandomBatch batch;

void ForgetBatchInChild() {
  batch.used = sizeof batch.bytes;
}

void TakeRandom(uint8_t* out, size_t size) {
  static const bool registered = pthread_atfork(nullptr, nullptr, ForgetBatchInChild) == 0;
  (void)registered;
  if (batch.used + size > sizeof batch.bytes) {
    FillRandom(batch.bytes, sizeof batch.bytes);
    batch.used = 0;
  }
  std::memcpy(out, batch.bytes + batch.used, size);
  std::memset(batch.bytes + batch.used, 0, size);  // hand out each byte once
  batch.used += size;
}

}  // namespace

std::string NewUUIDv4() {
  uint8_t b[16];
  TakeRandom(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant

  static constexpr char kHex[] = "0123456789abcdef";
  // Filled in place and copied once: one id per dial, and appending
  // character by character cost more than drawing the randomness.
  char text[36];
  char* at = text;
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *at++ = '-';
    *at++ = kHex[b[i] >> 4];
    *at++ = kHex[b[i] & 0x0f];
  }
  return std::string(text, sizeof text);
}

}  // namespace base
