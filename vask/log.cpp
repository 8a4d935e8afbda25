/*
 * Passes each record to the one installed sink, or to stderr while none is set. A mutex guards
 * only the pointer to the sink, which `emit` copies and then calls after unlocking.
 */
#include "vask/log.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace vask::log {
namespace {

void write_to_stderr(Level level, std::string_view target, const std::string& message) {
  const std::string line = fmt::format("{:>5} {}: {}\n", level_name(level), target, message);
  // One write for the whole line keeps records of different threads from mixing within a line.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink = std::make_shared<const Sink>(write_to_stderr);
};

// Built on first call, so logging also works while other static objects are being initialised.
SinkSlot& slot() {
  static SinkSlot instance;
  return instance;
}

}  // namespace

void set_sink(Sink sink) {
  auto next = std::make_shared<const Sink>(sink ? std::move(sink) : Sink(write_to_stderr));
  std::lock_guard lock(slot().mutex);
  slot().sink = std::move(next);
}

void set_min_level(Level level) { detail::min_level.store(static_cast<int>(level), std::memory_order_relaxed); }

void emit(Level level, std::string_view target, const std::string& message) {
  // This reference keeps the sink alive through the call even if `set_sink` replaces it meanwhile.
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(slot().mutex);
    sink = slot().sink;
  }
  // Called outside the lock so a sink may itself log or replace the sink.
  (*sink)(level, target, message);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace vask::log
