// The settings of one engine database (`Config`, a shared handle on the record `Inner`), the started
// settings (`RunningConfig`: the settings plus the open, exclusively locked data file "db") and the
// persisted parameter file "conf". Builders run on the caller's thread before opening; a builder on a
// record a started database shares logs an error and changes a private copy, so running settings never
// change. A started database's settings are read from any thread without locking; the fatal-error slot
// is shared by every copy of one record and may be set, read and cleared from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vask/arc.hpp"
#include "vask/error.hpp"
#include "vask/fs.hpp"
#include "vask/pagecache/types.hpp"

namespace vask {

enum class Mode : std::uint8_t { LowSpace = 0, HighThroughput = 1 };

std::string_view mode_name(Mode mode);

// Holds the first fatal I/O error of a database; later errors are discarded until it is cleared.
class GlobalErrorSlot {
 public:
  void set(const Error& error);
  void reset();
  // A copy (Error::clone) of the recorded error, if any. One atomic load when the slot is empty.
  std::optional<Error> get() const;

 private:
  std::atomic<bool> occupied_{false};
  mutable std::mutex mutex_;
  std::optional<Error> error_;
};

// Removes a temporary database's directory once the last copy of its settings record is gone. Copies
// made by copy on write share one; each copy that is temporary names the directory before it goes.
class TemporaryStorage {
 public:
  ~TemporaryStorage();
  void arm(std::filesystem::path directory, std::shared_ptr<fs::FileSystem> file_system);

 private:
  std::mutex mutex_;
  std::optional<std::filesystem::path> directory_;
  std::shared_ptr<fs::FileSystem> file_system_;
};

struct Inner {
  Inner();
  Inner(const Inner&) = default;
  Inner& operator=(const Inner&) = default;
  // A temporary database's directory is removed when the last copy of the record is gone.
  ~Inner();

  std::uint64_t cache_capacity = 1024ULL * 1024 * 1024;
  std::optional<std::uint64_t> flush_every_ms = 500;
  std::size_t segment_size = 524288;
  std::filesystem::path path = "default.vask";
  bool create_new = false;
  Mode mode = Mode::LowSpace;
  bool temporary = false;
  bool use_compression = false;
  std::int32_t compression_factor = 5;
  bool print_profile_on_drop = false;
  std::uint64_t idgen_persist_interval = 1000000;
  // Log bytes after which the flusher writes a new recovery snapshot, bounding what an open after a
  // crash replays; 0 writes one only at a clean close.
  std::uint64_t snapshot_after_log_bytes = 1ULL << 30;
  std::pair<std::size_t, std::size_t> version{0, 34};
  std::filesystem::path tmp_path;
  std::shared_ptr<GlobalErrorSlot> global_error = std::make_shared<GlobalErrorSlot>();
  // Every file the database touches goes through this layer; tests put a faulty one in its place.
  std::shared_ptr<fs::FileSystem> file_system = fs::posix();
  std::shared_ptr<TemporaryStorage> temporary_storage = std::make_shared<TemporaryStorage>();

  // The database directory: `tmp_path` for a temporary database left at the default path, else `path`.
  std::filesystem::path get_path() const;
  // get_path()/"blobs"/<decimal lsn>.
  std::filesystem::path blob_path(pagecache::Lsn lsn) const;
  // The offset truncated toward zero to a multiple of the segment size.
  std::int64_t normalize(std::int64_t offset) const;
  Result<void> validate() const;
  std::string debug() const;
};

struct RunningConfig;
class Db;

class Config {
 public:
  // A handle on a fresh default record.
  Config();

  // Builders take the handle and return it: Config().path(p).use_compression(true).
  // `path` is meant for a new handle; on a shared record it changes a private copy.
  Config path(std::filesystem::path path) &&;
  Config cache_capacity(std::uint64_t bytes) &&;
  Config use_compression(bool on) &&;
  Config mode(Mode mode) &&;
  Config segment_size(std::size_t bytes) &&;
  // Absent: no flusher thread runs.
  Config flush_every_ms(std::optional<std::uint64_t> period) &&;
  Config snapshot_after_log_bytes(std::uint64_t bytes) &&;
  // The database lives in a fresh directory under /dev/shm (unless a path was given) that is removed
  // when the settings are dropped, and its log is never synced.
  Config temporary(bool on) &&;
  Config file_system(std::shared_ptr<fs::FileSystem> file_system) &&;

  // Validates, prepares the directory and locks "db": everything of opening a database but its start,
  // which the database handle performs on the returned settings. A cache capacity above the process
  // memory limit is lowered in the running settings only.
  Result<RunningConfig> open_running() const;

  // Creates "blobs", checks or writes "conf", opens and locks "db".
  Result<std::shared_ptr<fs::File>> open_file() const;

  // Opens (creating when missing) the database: open_running, then the database start. Defined with the
  // database handle (db.hpp), which callers include.
  Result<Db> open() const;

  void set_global_error(const Error& error) const { inner_->global_error->set(error); }
  void reset_global_error() const { inner_->global_error->reset(); }
  std::optional<Error> global_error() const { return inner_->global_error->get(); }

  // "/dev/shm/pagecache.tmp." followed by a number unique to this call.
  static std::filesystem::path gen_temp_path();

  const Inner& operator*() const { return *inner_; }
  const Inner* operator->() const { return &*inner_; }
  bool shares_record_with(const Config& other) const { return inner_.ptr_eq(other.inner_); }

  // Config(Inner { ... })
  std::string debug() const;

 private:
  // Copy on write for the builders; logs when the record is already shared.
  Inner& modify();

  Arc<Inner> inner_;
};

struct RunningConfig {
  const Inner& operator*() const { return *inner; }
  const Inner* operator->() const { return &*inner; }

  // The snapshot files ("snap." prefix) of the database directory, in listing order.
  Result<std::vector<std::filesystem::path>> get_snapshot_files() const;

  std::string debug() const;

  Config inner;
  std::shared_ptr<fs::File> file;
};

// The three values persisted in "conf".
struct StorageParameters {
  std::size_t segment_size = 0;
  bool use_compression = false;
  std::pair<std::size_t, std::size_t> version{0, 0};

  static StorageParameters of(const Inner& inner) {
    return StorageParameters{inner.segment_size, inner.use_compression, inner.version};
  }

  // The three text lines followed by the CRC-32 of the text, 4 bytes little-endian.
  std::vector<std::uint8_t> serialize() const;
  // Parses the text lines (without the CRC). A failure is logged at error level and returned as
  // Corruption, or as Unsupported for text that is not UTF-8 (written by a much older engine).
  static Result<StorageParameters> deserialize(std::string_view text);
};

}  // namespace vask
