// What every fuzz target of this project shares.
#pragma once

#include <cstdlib>
#include <string_view>

#include "base/log.h"

namespace fuzz {

// A property the target checks; a broken one is a crash the fuzzer keeps.
inline void Require(bool ok) {
  if (!ok) std::abort();
}

// The handshake key of every target: the inputs are taken as already
// transformed, or transformed here, with it.
inline constexpr std::string_view kKey = "fuzz-key-of-22-chars!!";

// Decode failures log a line each; the fuzzer would spend its time writing
// them. Call from LLVMFuzzerInitialize.
inline void SilenceLog() {
  base::log::Output quiet;
  quiet.sink = [](std::string_view) {};
  base::log::SetOutput(std::move(quiet));
}

}  // namespace fuzz
