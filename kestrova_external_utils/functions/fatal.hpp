// A start-up failure that ends the process: the settings loaders return it as a value (so tests can see
// it) and the start-up wrappers end the process with it. exit_with is callable from any thread, once.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::functions {

struct FatalStartupError {
  std::string message;     // logged at ERROR
  bool to_stderr = false;  // also written, with a line break, to standard error
};

// Logs the message at ERROR under `target`, writes it to standard error when asked, ends with status 1.
[[noreturn]] void exit_with(std::string_view target, const FatalStartupError& error);

}  // namespace kestrova::functions
