// Stops the process when an internal invariant of the engine is broken. Such a break is a defect of the
// engine itself, never the outcome of bad input: decoders report damaged bytes as errors instead.
#pragma once

#include <string_view>

namespace vask {

// Logs the message at error level (target "vask") and to stderr, then aborts. Never returns.
[[noreturn]] void fatal(std::string_view message);

}  // namespace vask
