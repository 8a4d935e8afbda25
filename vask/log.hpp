// The engine's own plain logging facade: the record macros and what they call. Where records go and the
// minimum level are set through vask/log_sink.hpp. Any thread may log at any time.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vask/log_sink.hpp"

namespace vask::log {
namespace detail {
// The minimum level; read inline by every record site, most of which sit on hot paths and are off.
inline std::atomic<int> min_level{static_cast<int>(Level::Info)};
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<int>(level) >= detail::min_level.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, const std::string& message);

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
