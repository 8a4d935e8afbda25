// Whole reads and writes on a file descriptor: the short reads and writes the system may make are
// repeated, and interruptions retried. Blocking; call from a thread that may block.
#pragma once

#include <sys/types.h>

#include <span>
#include <string_view>

#include "kestrova_external_utils/functions/io_error.hpp"

namespace kestrova::functions {

// Writes every byte of `bytes`. Errors carry `context`; a write that accepts no byte is WriteZero.
IoResult<void> write_all(int fd, std::string_view bytes, std::string_view context);

// Writes every byte of `bytes` at `offset`. Errors carry `context`; a write that accepts no byte is
// WriteZero.
IoResult<void> write_all_at(int fd, std::string_view bytes, off_t offset, std::string_view context);

// Reads exactly `bytes.size()` bytes at `offset`. Errors carry `context`; the end of the file before
// that is UnexpectedEof.
IoResult<void> read_exactly_at(int fd, std::span<char> bytes, off_t offset, std::string_view context);

}  // namespace kestrova::functions
