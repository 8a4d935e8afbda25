#include "src/logging/file_log.hpp"

#include <chrono>
#include <utility>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/logging/daily_file_writer.hpp"
#include "src/logging/line_format.hpp"
#include "src/logging/log_filter.hpp"
#include "vask/log_sink.hpp"

namespace kestrova::logging {
namespace {

constexpr std::chrono::milliseconds kExitDrainTimeout{1100};

// The storage engine logs through its own facade; its records join this log with their own level and
// target. Anything finer than INFO is dropped by the engine before it is formatted.
void forward_engine_records() {
  vask::log::set_min_level(vask::log::Level::Info);
  vask::log::set_sink([](vask::log::Level level, std::string_view target, const std::string& message) {
    switch (level) {
      case vask::log::Level::Trace:
      case vask::log::Level::Debug: return;
      case vask::log::Level::Info: emit(Level::Info, target, message); return;
      case vask::log::Level::Warn: emit(Level::Warn, target, message); return;
      case vask::log::Level::Error: emit(Level::Error, target, message); return;
    }
  });
}

}  // namespace

FileLog::FileLog(std::shared_ptr<DailyFileWriter> writer) : writer_(std::move(writer)) {}

FileLog::~FileLog() { drain(); }

std::expected<std::unique_ptr<FileLog>, std::string> FileLog::install(const std::filesystem::path& directory,
                                                                       const std::string& base_name) {
  auto started = DailyFileWriter::start(directory, base_name, kLogQueueCapacity,
                                        std::chrono::system_clock::now());
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<DailyFileWriter> writer = std::move(*started);

  // The sink keeps its own reference: a thread still logging after drain() finds a closed queue, never a
  // destroyed writer.
  set_sink([writer, filter = LogFilter{}](Level level, std::string_view target, std::string message) {
    if (!filter.enabled(level, target)) return;
    const auto now = std::chrono::system_clock::now();
    writer->submit(now, format_log_line(now, level, target, message));
  });
  set_drain([writer] { writer->stop(kExitDrainTimeout); });
  forward_engine_records();
  return std::unique_ptr<FileLog>(new FileLog(std::move(writer)));
}

void FileLog::drain() {
  // The writer gets its stop request at once; a second bounds how long the exit waits for the disk.
  writer_->stop(kExitDrainTimeout);
}

}  // namespace kestrova::logging
