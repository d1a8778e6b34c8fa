#include "base/flags.h"

#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "base/format.h"

namespace base {
namespace {

enum class Kind { kString, kInt, kBool };

struct Flag {
  Kind kind;
  std::string usage;
  // Exactly one of these is in use, chosen by `kind`; map nodes never move,
  // so the pointers handed out stay valid.
  std::string text;
  int64_t number = 0;
  bool on = false;
  std::string default_part;  // " (default ...)" or empty
};

// Errors a value option reports; their texts end the "invalid value" line.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// A signed 64-bit integer: an optional sign, then decimal digits, or the
// prefixed forms 0x, 0o, 0b and a leading 0 for octal that the usual
// single-dash parsers also read. A malformed text is a parse error even when
// it is also long; only a well-formed number can be out of range.
std::optional<std::string_view> ParseInt(std::string_view s, int64_t& result) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16, s.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8, s.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2, s.remove_prefix(2);
        break;
      default:
        base = 8, s.remove_prefix(1);
        break;
    }
  }
  if (s.empty()) return kParseError;
  for (char c : s) {
    if (DigitValue(c) >= base) return kParseError;
  }
  // Accumulate the magnitude; the negative range is one larger.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  const auto b = static_cast<uint64_t>(base);
  for (char c : s) {
    const auto digit = static_cast<uint64_t>(DigitValue(c));
    if (magnitude > (limit - digit) / b) return kRangeError;
    magnitude = magnitude * b + digit;
  }
  result = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return std::nullopt;
}

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == word) return true;
  }
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == word) return false;
  }
  return std::nullopt;
}

}  // namespace

struct FlagSet::Impl {
  std::string program;
  std::map<std::string, Flag> flags;  // byte order of names, for the listing
  std::vector<std::string> rest;

  Flag& Add(std::string name, Kind kind, std::string usage) {
    // A bad or repeated name is a programming error, found at the first run.
    if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
      WriteAll(2, Sprintf("flag %q begins with -, contains =, or is empty\n", name));
      std::abort();
    }
    if (flags.count(name) != 0) {
      WriteAll(2, Sprintf("%s flag redefined: %s\n", program, name));
      std::abort();
    }
    Flag& flag = flags[std::move(name)];
    flag.kind = kind;
    flag.usage = std::move(usage);
    return flag;
  }

  ParseResult Fail(const std::string& message) const {
    return {Outcome::kError, message + "\n" + Usage()};
  }

  std::string Usage() const {
    std::string out = Sprintf("Usage of %s:\n", program);
    for (const auto& [name, flag] : flags) {
      out += "  -";
      out += name;
      switch (flag.kind) {
        case Kind::kString:
          out += " string";
          break;
        case Kind::kInt:
          out += " int";
          break;
        case Kind::kBool:
          break;
      }
      out += "\n    \t";
      for (char c : flag.usage) {
        out += c;
        if (c == '\n') out += "    \t";
      }
      out += flag.default_part;
      out += '\n';
    }
    return out;
  }
};

FlagSet::FlagSet(std::string program) : impl_(std::make_unique<Impl>()) {
  impl_->program = std::move(program);
}

FlagSet::~FlagSet() = default;

std::string* FlagSet::String(std::string name, std::string default_value, std::string usage) {
  Flag& flag = impl_->Add(std::move(name), Kind::kString, std::move(usage));
  if (!default_value.empty()) flag.default_part = Sprintf(" (default %q)", default_value);
  flag.text = std::move(default_value);
  return &flag.text;
}

int64_t* FlagSet::Int64(std::string name, int64_t default_value, std::string usage) {
  Flag& flag = impl_->Add(std::move(name), Kind::kInt, std::move(usage));
  if (default_value != 0) flag.default_part = Sprintf(" (default %v)", default_value);
  flag.number = default_value;
  return &flag.number;
}

bool* FlagSet::Bool(std::string name, bool default_value, std::string usage) {
  Flag& flag = impl_->Add(std::move(name), Kind::kBool, std::move(usage));
  if (default_value) flag.default_part = " (default true)";
  flag.on = default_value;
  return &flag.on;
}

FlagSet::ParseResult FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  // Whatever happens, the unparsed tail is what Args() reports.
  struct SaveRest {
    std::vector<std::string>& rest;
    std::span<const std::string> args;
    const size_t& i;
    ~SaveRest() { rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end()); }
  } save{impl_->rest, args, i};

  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a word, or a lone "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return impl_->Fail(Sprintf("bad flag syntax: %s", arg));
    }
    ++i;
    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = impl_->flags.find(std::string(name));
    if (it == impl_->flags.end()) {
      if (name == "h" || name == "help") return {Outcome::kHelp, impl_->Usage()};
      return impl_->Fail(Sprintf("flag provided but not defined: -%s", name));
    }
    Flag& flag = it->second;
    if (flag.kind == Kind::kBool) {
      // A switch never takes the next argument: "-x false" leaves "false".
      if (!value) {
        flag.on = true;
        continue;
      }
      const std::optional<bool> on = ParseBool(*value);
      if (!on) {
        return impl_->Fail(
            Sprintf("invalid boolean value %q for -%s: %v", *value, name, kParseError));
      }
      flag.on = *on;
      continue;
    }
    if (!value) {
      if (i == args.size()) return impl_->Fail(Sprintf("flag needs an argument: -%s", name));
      value = args[i++];
    }
    if (flag.kind == Kind::kString) {
      flag.text = std::string(*value);
      continue;
    }
    int64_t number = 0;
    if (const auto error = ParseInt(*value, number)) {
      return impl_->Fail(Sprintf("invalid value %q for flag -%s: %v", *value, name, *error));
    }
    flag.number = number;
  }
  return {};
}

const std::vector<std::string>& FlagSet::Args() const {
  return impl_->rest;
}

std::string FlagSet::Usage() const {
  return impl_->Usage();
}

void ParseOrExit(FlagSet& flags, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const FlagSet::ParseResult result = flags.Parse(args);
  switch (result.outcome) {
    case FlagSet::Outcome::kOk:
      return;
    case FlagSet::Outcome::kHelp:
      WriteAll(2, result.diagnostics);
      std::exit(0);
    case FlagSet::Outcome::kError:
      WriteAll(2, result.diagnostics);
      std::exit(2);
  }
}

}  // namespace base
