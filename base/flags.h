// A command-line option parser of the single-dash kind.
//
// Options: text, signed 64-bit integer and switch. "-name value" and
// "-name=value"; two dashes mean the same as one. A value option takes the
// next argument even when it begins with a dash; a switch never does (only
// "-name=word"). The last occurrence wins. Parsing stops at the first
// argument that is not an option, at a lone "-", and right after "--".
// "-h" and "-help", unless registered, ask for the usage listing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace base {

class FlagSet {
 public:
  // `program` is the name the program was started under, for "Usage of %s:".
  explicit FlagSet(std::string program);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Register options; the returned pointers stay valid for the set's life
  // and hold the default until parsing sets them.
  std::string* String(std::string name, std::string default_value, std::string usage);
  int64_t* Int64(std::string name, int64_t default_value, std::string usage);
  bool* Bool(std::string name, bool default_value, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    // For kHelp: the usage listing. For kError: the message line, then the
    // usage listing. Meant for standard error.
    std::string diagnostics;
  };
  // Parses the arguments after the program name.
  ParseResult Parse(std::span<const std::string> args);

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const;

  // "Usage of <program>:" and one entry per option in byte order of names.
  std::string Usage() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses argv[1..]; on a help request writes the usage to standard error and
// exits 0, on an option error writes the message and the usage and exits 2.
void ParseOrExit(FlagSet& flags, int argc, char** argv);

}  // namespace base
