// Runs the built probe and reads back what it printed and logged.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/log_lines.h"
#include "tests/support/process.h"

namespace e2e {

struct ProbeOutput {
  ProcessResult result;
  std::vector<LogLine> log;  // standard error, parsed
};

// Runs `binary` with `args` and the handshake key in its environment (an
// empty key leaves the variable unset). The log is parsed only when it is
// key=value lines, that is when standard error is no terminal.
ProbeOutput RunProbe(const std::string& binary, const std::vector<std::string>& args,
                     const std::string& key,
                     std::chrono::milliseconds limit = std::chrono::seconds(30),
                     const ProcessOptions& options = {});

// Messages of the lines, in order.
std::vector<std::string> Messages(const std::vector<LogLine>& lines);

}  // namespace e2e
