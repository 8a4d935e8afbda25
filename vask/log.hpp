// The engine's own plain logging facade: a record is a level, a target (the module path, such as
// "vask::config") and a message. The engine never depends on the server's log; the server installs a sink
// that forwards records into its own log. Until then records at or above the minimum level go to stderr.
// Any thread may log at any time; set_sink and set_min_level may also be called at any time.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vask::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

using Sink = std::function<void(Level level, std::string_view target, const std::string& message)>;

// Replaces the sink; nullptr restores the stderr sink.
void set_sink(Sink sink);

// Records below this level are dropped before their message is formatted. Info by default.
void set_min_level(Level level);

namespace detail {
// The minimum level; read inline by every record site, most of which sit on hot paths and are off.
inline std::atomic<int> min_level{static_cast<int>(Level::Info)};
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<int>(level) >= detail::min_level.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, const std::string& message);

std::string_view level_name(Level level);

}  // namespace vask::log

#define VASK_LOG(level, target, ...)                                                   \
  do {                                                                                 \
    if (::vask::log::enabled(::vask::log::Level::level)) {                             \
      ::vask::log::emit(::vask::log::Level::level, (target), ::fmt::format(__VA_ARGS__)); \
    }                                                                                  \
  } while (false)
#define VASK_TRACE(target, ...) VASK_LOG(Trace, target, __VA_ARGS__)
#define VASK_DEBUG(target, ...) VASK_LOG(Debug, target, __VA_ARGS__)
#define VASK_INFO(target, ...) VASK_LOG(Info, target, __VA_ARGS__)
#define VASK_WARN(target, ...) VASK_LOG(Warn, target, __VA_ARGS__)
#define VASK_ERROR(target, ...) VASK_LOG(Error, target, __VA_ARGS__)
