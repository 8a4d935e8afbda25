// Shared helpers of the engine's tests: a temporary directory removed at the end of a test, a log
// capture that records the engine's log records, byte-literal helpers and a file system that can be told
// to fail or cut short its writes and syncs.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "vask/fs.hpp"
#include "vask/log.hpp"

namespace vask::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vask-test-XXXXXX").string();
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
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// A POSIX file system whose writes and syncs can be made to fail, and whose writes can be cut short.
class FaultyFileSystem final : public fs::FileSystem {
 public:
  std::atomic<bool> fail_writes{false};
  std::atomic<bool> fail_syncs{false};
  // When set, every write stores only its first half.
  std::atomic<bool> short_writes{false};

  IoResult<std::shared_ptr<fs::File>> open(const std::filesystem::path& path, const fs::OpenOptions& options) override {
    auto file = inner_->open(path, options);
    if (!file) return file;
    return std::make_shared<FaultyFile>(*this, std::move(*file));
  }
  IoResult<fs::Metadata> metadata(const std::filesystem::path& path) override { return inner_->metadata(path); }
  IoResult<void> create_dir_all(const std::filesystem::path& path) override { return inner_->create_dir_all(path); }
  IoResult<std::vector<std::filesystem::path>> list_dir(const std::filesystem::path& path) override {
    return inner_->list_dir(path);
  }
  IoResult<void> remove_file(const std::filesystem::path& path) override { return inner_->remove_file(path); }
  IoResult<void> remove_dir_all(const std::filesystem::path& path) override { return inner_->remove_dir_all(path); }
  IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return inner_->rename(from, to);
  }
  IoResult<void> sync_dir(const std::filesystem::path& path) override {
    if (fail_syncs) return std::unexpected(IoError::from_os(EIO));
    return inner_->sync_dir(path);
  }

 private:
  class FaultyFile final : public fs::File {
   public:
    FaultyFile(FaultyFileSystem& owner, std::shared_ptr<fs::File> inner) : owner_(owner), inner_(std::move(inner)) {}
    IoResult<std::size_t> read_at(std::span<std::uint8_t> buffer, std::uint64_t offset) override {
      return inner_->read_at(buffer, offset);
    }
    IoResult<std::size_t> write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) override {
      if (owner_.fail_writes) return std::unexpected(IoError::from_os(EIO));
      if (owner_.short_writes && bytes.size() > 1) {
        // The rest of the write is lost, as in a crash mid-write, and the device then reports full.
        (void)inner_->write_at(bytes.first(bytes.size() / 2), offset);
        return std::unexpected(IoError::from_os(ENOSPC));
      }
      return inner_->write_at(bytes, offset);
    }
    IoResult<void> sync_all() override {
      if (owner_.fail_syncs) return std::unexpected(IoError::from_os(EIO));
      return inner_->sync_all();
    }
    IoResult<void> sync_range(std::uint64_t offset, std::uint64_t length) override {
      if (owner_.fail_syncs) return std::unexpected(IoError::from_os(EIO));
      return inner_->sync_range(offset, length);
    }
    IoResult<void> set_len(std::uint64_t length) override { return inner_->set_len(length); }
    IoResult<fs::Metadata> metadata() override { return inner_->metadata(); }
    IoResult<void> try_lock_exclusive() override { return inner_->try_lock_exclusive(); }

   private:
    FaultyFileSystem& owner_;
    std::shared_ptr<fs::File> inner_;
  };

  std::shared_ptr<fs::FileSystem> inner_ = fs::posix();
};

}  // namespace vask::testing
