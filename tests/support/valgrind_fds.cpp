/*
 * Scans a valgrind log for descriptors the program left open, and searches PATH for the valgrind
 * program itself. The log is split into lines with their prefixes removed before anything is
 * matched, because telling an inherited descriptor from a leaked one needs the line after it.
 */
#include "tests/support/valgrind_fds.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace e2e {
namespace {

// "==123==    <inherited from parent>" -> "<inherited from parent>"
std::string Strip(const std::string& line) {
  size_t i = 0;
  // A line without a second "==" keeps its text; "==123==  Open" is cut at index 7, then its
  // spaces are skipped.
  if (line.rfind("==", 0) == 0) {
    const size_t end = line.find("==", 2);
    if (end != std::string::npos) i = end + 2;
  }
  while (i < line.size() && line[i] == ' ') ++i;
  return line.substr(i);
}

}  // namespace

FdReport ParseFdReport(const std::string& valgrind_log) {
  FdReport report;
  std::vector<std::string> lines;
  std::istringstream in(valgrind_log);
  for (std::string line; std::getline(in, line);) lines.push_back(Strip(line));
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("FILE DESCRIPTORS:", 0) == 0) report.present = true;
    if (lines[i].rfind("Open ", 0) != 0) continue;
    const bool inherited = i + 1 < lines.size() && lines[i + 1] == "<inherited from parent>";
    if (!inherited) report.left_open.push_back(lines[i]);
  }
  return report;
}

std::string FindValgrind() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current directory.
    const std::string candidate = (dir.empty() ? "." : dir) + "/valgrind";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace e2e
