// Reads the descriptor list that valgrind --track-fds=yes writes at exit.
#pragma once

#include <string>
#include <vector>

namespace e2e {

struct FdReport {
  bool present = false;  // the log holds the "FILE DESCRIPTORS:" summary
  // The "Open ..." line of each descriptor the program opened itself and
  // left open; descriptors inherited from the parent are not listed.
  std::vector<std::string> left_open;
};

FdReport ParseFdReport(const std::string& valgrind_log);

// The valgrind program, or "" when it is not installed.
std::string FindValgrind();

}  // namespace e2e
