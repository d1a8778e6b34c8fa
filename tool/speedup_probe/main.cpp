#include "tool/speedup_probe/probe.h"

int main(int argc, char** argv) {
  return speedup_probe::Main(argc, argv);
}
