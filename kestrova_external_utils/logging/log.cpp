/*
 * Events go from emit straight to one process-wide sink on the calling thread. The sink and drain
 * slots have no lock here, so replacing either while another thread uses it is a data race.
 */
#include "kestrova_external_utils/logging/log.hpp"

#include <cstdio>
#include <utility>

namespace kestrova::logging {
namespace {

void write_to_stderr(Level level, std::string_view target, std::string message) {
  const std::string line = fmt::format("{:>5} {}: {}\n", level_name(level), target, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Being function-local, the sink is built on first use, so even logging during static
// initialisation finds the stderr writer.
Sink& current_sink() {
  static Sink sink = write_to_stderr;
  return sink;
}

Drain& current_drain() {
  static Drain drain;
  return drain;
}

}  // namespace

void set_drain(Drain drain) { current_drain() = std::move(drain); }

void drain() {
  if (current_drain()) current_drain()();
}

// emit calls the sink unchecked and an empty std::function throws when called, so an empty
// argument becomes the stderr writer.
void set_sink(Sink sink) { current_sink() = sink ? std::move(sink) : Sink(write_to_stderr); }

void emit(Level level, std::string_view target, std::string message) {
  current_sink()(level, target, std::move(message));
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace kestrova::logging
