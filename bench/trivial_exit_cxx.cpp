// The second start-up reference: a C++ program that only exits but, like
// the probe, loads libstdc++ (and runs its static set-up), so the cost of
// the C++ runtime can be told apart from the probe's own start-up.
#include <string>

int main(int argc, char** argv) {
  const std::string name(argc > 0 ? argv[0] : "");
  return name.empty() ? 1 : 0;
}
