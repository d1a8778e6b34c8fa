// Reads back the key=value log lines a program wrote to standard error.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace e2e {

struct LogLine {
  std::map<std::string, std::string> fields;  // time, level, msg and extras, unquoted
  std::string raw;
  const std::string& level() const { return fields.at("level"); }
  const std::string& msg() const { return fields.at("msg"); }
  bool has(const std::string& key) const { return fields.count(key) != 0; }
};

// Parses every line of `text`; a line that is not key=value keeps only `raw`
// and gets level "" and msg "".
std::vector<LogLine> ParseLogLines(const std::string& text);

// The lines whose level is `level`.
std::vector<LogLine> AtLevel(const std::vector<LogLine>& lines, const std::string& level);

}  // namespace e2e
