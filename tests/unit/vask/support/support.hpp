// Shared helpers of the engine's tests: a temporary directory removed at the end of a test, a log
// capture that records the engine's log records, byte-literal helpers, and (faulty_file_system.hpp) a file
// system that fails, cuts short or loses writes on demand.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "vask/fs.hpp"
#include "vask/ivec.hpp"
#include "vask/log.hpp"
#include "tests/unit/vask/support/faulty_file_system.hpp"

namespace vask::testing {

// A directory in memory where the system offers one: for tests that write many blob files, whose syncs
// would otherwise dominate their time.
inline std::filesystem::path memory_temp_base() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                        : std::filesystem::temp_directory_path();
}

class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / "vask-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

// Records every engine log record (all levels) while alive.
class LogCapture {
 public:
  LogCapture() {
    log::set_min_level(log::Level::Trace);
    log::set_sink([this](log::Level level, std::string_view target, const std::string& message) {
      std::lock_guard lock(mutex_);
      records_.push_back({level, std::string(target), message});
    });
  }
  ~LogCapture() {
    log::set_sink(nullptr);
    log::set_min_level(log::Level::Info);
  }

  bool contains(log::Level level, const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& record : records_) {
      if (record.level == level && record.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// Waits (bounded: about two seconds) until the condition holds; returns whether it did.
template <typename F>
bool eventually(F condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// The bytes of `value` as text, for readable assertions.
inline std::string text(const IVec& value) { return std::string(reinterpret_cast<const char*>(value.data()), value.size()); }

inline std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::vector<std::uint8_t> out(std::filesystem::file_size(path));
  FILE* f = std::fopen(path.c_str(), "rb");
  const std::size_t n = std::fread(out.data(), 1, out.size(), f);
  std::fclose(f);
  out.resize(n);
  return out;
}

inline void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace vask::testing
