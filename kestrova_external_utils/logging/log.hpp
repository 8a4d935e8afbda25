// The process-wide logging facade: every module logs an event with a level, a target (its module path,
// e.g. "kestrova_bin::crud::delete") and a message. The sink that writes the events is installed once at
// start-up; until then events go to standard error. Any thread may log at any time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestrova::logging {

// DEBUG and TRACE are never recorded, so the facade has no macros for them.
enum class Level { Info, Warn, Error };

using Sink = std::function<void(Level level, std::string_view target, std::string message)>;

// Replaces the sink. Call once at start-up before other threads log; passing nullptr restores stderr.
void set_sink(Sink sink);

void emit(Level level, std::string_view target, std::string message);

// What writes out the lines a sink still holds. A sink that writes in the background installs one, so
// that a process ending without unwinding (std::exit) still has its last lines on disk.
using Drain = std::function<void()>;
void set_drain(Drain drain);
// Runs the installed drain, if any; afterwards the sink may drop what it is given.
void drain();

std::string_view level_name(Level level);

}  // namespace kestrova::logging

#define KESTROVA_LOG(level, target, ...) \
  ::kestrova::logging::emit(::kestrova::logging::Level::level, (target), ::fmt::format(__VA_ARGS__))
#define LOG_INFO(target, ...) KESTROVA_LOG(Info, target, __VA_ARGS__)
#define LOG_WARN(target, ...) KESTROVA_LOG(Warn, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) KESTROVA_LOG(Error, target, __VA_ARGS__)
