// The waits between the passes of the periodic background loops: a long wait cut into slices, after each
// of which the running flag is tested, so that shutdown is never held up by more than one slice.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

namespace kestrova::flags {
class Flags;
}

namespace kestrova::tasks {

// Waits `total` in slices of at most `slice` (the last one the remainder); returns early, at the end of a
// slice, once the running flag of `flags` is clear.
asio::awaitable<void> wait_while_running(const flags::Flags& flags, std::chrono::milliseconds total,
                                         std::chrono::milliseconds slice);

// Waits `duration` in one piece.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

}  // namespace kestrova::tasks
