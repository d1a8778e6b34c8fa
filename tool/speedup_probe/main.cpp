/*
 * Fills closed standard descriptors before Main can open anything in their place.
 */
#include "base/std_fds.h"
#include "tool/speedup_probe/probe.h"

int main(int argc, char** argv) {
  base::EnsureStandardDescriptors();
  return speedup_probe::Main(argc, argv);
}
