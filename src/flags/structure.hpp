// Flags: the process-wide switches (running, enabled listeners, memory-overflow risk, reporting, the
// wait-for-index default), loaded once at start-up from "flags.qzel" and shared by reference for the
// life of the process. Every flag is an atomic one-byte value that any thread reads and writes without a
// lock; the three persisted setters block on file I/O (call them from the blocking pool) and are
// serialised per file, so concurrent changes are never lost from the file. Waiting tasks learn of the
// shutdown at once through wait_while_running.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/functions/fatal.hpp"

namespace kestrova::runtime {
class AsyncSemaphore;
}

namespace kestrova::flags {

// The stored form of the flags: the members of the file's JSON text, in its member order.
struct StoredFlags {
  bool global_flag = true;
  std::vector<bool> servers_flag;
  bool memory_overflow_risk = false;
  bool logs_enabled = true;
  bool wait_for_index_default = false;

  bool operator==(const StoredFlags&) const = default;

  // `count` listeners, entry i on when i is in `allowed`; logs_enabled false only when
  // KESTROVA_REPORTS_ALLOWED is exactly "false".
  static StoredFlags new_default(std::size_t count, std::span<const std::uint64_t> allowed);

  std::expected<std::string, std::string> to_json_text() const;
  // An object (members in any order, unknown ones skipped, "wait_for_index_default" optional) or an array
  // of 4 or 5 values; the error is the JSON reader's message with its position.
  static std::expected<StoredFlags, std::string> from_json_text(std::string_view text);
};

class Flags {
 public:
  // The in-memory record over `stored`, persisted at `path`.
  Flags(const StoredFlags& stored, std::string path);
  Flags(const Flags&) = delete;
  Flags& operator=(const Flags&) = delete;

  // Start-up: loads the flags file, or creates and saves the defaults when it is missing, short,
  // unreadable or not a flags record (KESTROVA_REPORTS_ALLOWED counts only then: the stored reporting
  // flag is what the reports commands last saved). Ends the process on a digest failure or a failed save.
  static std::shared_ptr<Flags> initialize_flags(std::size_t count, std::span<const std::uint64_t> allowed);
  // initialize_flags at `path`, returning what would end the process instead of ending it.
  static std::expected<std::shared_ptr<Flags>, functions::FatalStartupError> load_or_create(
      const std::string& path, std::size_t count, std::span<const std::uint64_t> allowed);

  bool global_flag() const { return global_flag_.load(std::memory_order_relaxed); }
  // Clears the running flag (in memory only) and wakes every wait_while_running; it is never set again.
  void stop();
  // Waits `duration`, or less when stop() comes meanwhile; true when the server still runs afterwards.
  // Background loops pause with it, so a shutdown never waits for a pause to end.
  asio::awaitable<bool> wait_while_running(std::chrono::milliseconds duration) const;

  std::size_t servers_count() const { return servers_count_; }
  // Entry `index`; a listener the stored list has no entry for is enabled exactly when it is one of
  // DEFAULT_ALLOWED, so a short list never leaves the main listener off.
  bool server_enabled(std::size_t index) const;
  std::vector<bool> servers_flag() const;

  bool memory_overflow_risk() const { return memory_overflow_risk_.load(std::memory_order_relaxed); }
  void set_memory_overflow_risk(bool value) { memory_overflow_risk_.store(value, std::memory_order_relaxed); }
  bool logs_enabled() const { return logs_enabled_.load(std::memory_order_relaxed); }
  bool wait_for_index_default() const { return wait_for_index_default_.load(std::memory_order_relaxed); }

  // Persisted changes: read the file, change one member, save, and only then change memory, all under the
  // file's lock, so that of two changes racing the one saved last is also the one in memory. The reports
  // and wait-for-index setters change memory first as well, so the running server follows the command
  // even when the file cannot be written. ErrorReadingFiles or ErrorSavingFiles after an ERROR line; an
  // index that the stored or in-memory list lacks is InvalidRequest.
  Result<void> set_server_flag(std::size_t index, bool value);
  Result<void> set_reports_enabled(bool value);
  Result<void> set_wait_for_index_default(bool value);

 private:
  // Reads the stored record, applies `change` (which may refuse) and saves it; once saved, `saved` runs,
  // still under the file's lock.
  template <typename Change, typename Saved>
  Result<void> rewrite_file(Change&& change, Saved&& saved);

  std::string path_;
  std::atomic<bool> global_flag_;
  std::size_t servers_count_;
  std::unique_ptr<std::atomic<bool>[]> servers_flag_;
  std::atomic<bool> memory_overflow_risk_;
  std::atomic<bool> logs_enabled_;
  std::atomic<bool> wait_for_index_default_;
  // Closed by stop(): a wait for one of its (never given) permits ends at once from then on.
  std::shared_ptr<runtime::AsyncSemaphore> stopped_;
};

}  // namespace kestrova::flags
