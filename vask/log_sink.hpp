// Where the engine's log records go. A record is a level, a target (the module path, such as
// "vask::config") and a message. The engine never depends on the server's log; the server installs a sink
// that forwards records into its own log. Until then records at or above the minimum level go to stderr.
// Any thread may call these at any time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vask::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

using Sink = std::function<void(Level level, std::string_view target, const std::string& message)>;

// Replaces the sink; nullptr restores the stderr sink.
void set_sink(Sink sink);

// Records below this level are dropped before their message is formatted. Info by default.
void set_min_level(Level level);

std::string_view level_name(Level level);

}  // namespace vask::log
