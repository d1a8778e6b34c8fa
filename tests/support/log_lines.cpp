/*
 * Turns captured log text back into key and value maps, one per line. ParseLogLines splits a line
 * at '=' and at spaces, leaving quoted values to Unquote, which undoes backslash escapes and moves
 * the shared index past the value. AtLevel then filters the result.
 */
#include "tests/support/log_lines.h"

#include <sstream>

namespace e2e {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as one to four bytes, six low bits per continuation byte: 0xE9 gives 0xC0
// | 3 and 0x80 | 0x29, that is C3 A9.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads a double-quoted value starting at text[i] == '"'; leaves i after it.
std::string Unquote(const std::string& text, size_t& i) {
  std::string out;
  ++i;
  while (i < text.size() && text[i] != '"') {
    char c = text[i++];
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (c != '\\' || i >= text.size()) {
      out += c;
      continue;
    }
    c = text[i++];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x': {
        const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        const size_t digits = c == 'u' ? 4 : 8;
        unsigned cp = 0;
        for (size_t k = 0; k < digits && i < text.size(); ++k) {
          cp = cp * 16 + static_cast<unsigned>(HexValue(text[i++]));
        }
        AppendUtf8(out, cp);
        break;
      }
      default:
        out += c;
    }
  }
  // Steps over the closing quote. If there was none, i ends one past the size, which the caller's
  // i < raw.size() tests allow for.
  ++i;
  return out;
}

}  // namespace

std::vector<LogLine> ParseLogLines(const std::string& text) {
  std::vector<LogLine> lines;
  std::istringstream in(text);
  for (std::string raw; std::getline(in, raw);) {
    LogLine line;
    line.raw = raw;
    size_t i = 0;
    bool ok = true;
    while (i < raw.size() && ok) {
      // In level=info msg="a b" the first '=' is at 5, the value runs from 6 to the space at 10,
      // and the next key starts at 11.
      const size_t eq = raw.find('=', i);
      if (eq == std::string::npos) {
        ok = false;
        break;
      }
      const std::string key = raw.substr(i, eq - i);
      i = eq + 1;
      std::string value;
      if (i < raw.size() && raw[i] == '"') {
        value = Unquote(raw, i);
      } else {
        const size_t space = raw.find(' ', i);
        value = raw.substr(i, space == std::string::npos ? std::string::npos : space - i);
        i = space == std::string::npos ? raw.size() : space;
      }
      line.fields[key] = value;
      if (i < raw.size() && raw[i] == ' ') ++i;
    }
    // level() and msg() use at(), which throws on a missing key, so both are put in here. An empty
    // line ends up here as well.
    if (!ok || !line.has("level") || !line.has("msg")) {
      line.fields = {{"level", ""}, {"msg", ""}};
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<LogLine> AtLevel(const std::vector<LogLine>& lines, const std::string& level) {
  std::vector<LogLine> out;
  for (const LogLine& line : lines) {
    // Level "" selects the lines that could not be parsed.
    if (line.level() == level) out.push_back(line);
  }
  return out;
}

}  // namespace e2e
