/*
 * Keeps the switches in two forms: a plain record that is read from and written to JSON, and
 * atomics that running code reads. Start-up builds the atomics from the record. A persisted setter
 * goes through rewrite_file, which reads the record again under the file's lock, changes one
 * member, saves it and then updates the matching atomic. Shutdown stays in memory: stop clears the
 * running flag and then closes a semaphore that the waiting coroutines race against their timers.
 */
#include "src/flags/structure.hpp"

#include <algorithm>
#include <filesystem>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrova_external_utils/functions/atomic_file.hpp"
#include "kestrova_external_utils/functions/environment.hpp"
#include "kestrova_external_utils/json/record.hpp"
#include "kestrova_external_utils/json/text_cursor.hpp"
#include "kestrova_external_utils/json/writer.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/semaphore.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "kestrova_external_utils/traits/fs_operations.hpp"

namespace kestrova::flags {
namespace {

namespace svg = static_values_global;
constexpr std::string_view kLogTarget = "kestrova_bin::flags";

// Writes the separating comma before the member, so only the opening member of an object passes
// first as true.
void write_member(std::string& out, std::string_view key, bool value, bool first = false) {
  if (!first) out.push_back(',');
  json::write_string(out, key);
  out.push_back(':');
  json::write_bool(out, value);
}

// servers_flag is read element by element: std::vector<bool> has no element references to read into.
json::Status read_bool_list(json::TextCursor& cursor, std::vector<bool>& out) {
  out.clear();
  return json::read_elements(cursor, [&]() -> json::Status {
    auto value = cursor.read_bool();
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(*value);
    return {};
  });
}

// Fallback for server_enabled when an index lies past the loaded list.
bool default_allowed(std::size_t index) {
  return std::find(svg::DEFAULT_ALLOWED.begin(), svg::DEFAULT_ALLOWED.end(), index) != svg::DEFAULT_ALLOWED.end();
}

}  // namespace

StoredFlags StoredFlags::new_default(std::size_t count, std::span<const std::uint64_t> allowed) {
  StoredFlags stored;
  stored.servers_flag.assign(count, false);
  for (const std::uint64_t index : allowed) {
    // Indexes past the list are ignored: count 3 with allowed 0 and 5 gives true, false, false.
    if (index < count) stored.servers_flag[index] = true;
  }
  stored.logs_enabled = functions::env_text("KESTROVA_REPORTS_ALLOWED") != "false";
  return stored;
}

std::expected<std::string, std::string> StoredFlags::to_json_text() const {
  std::string out;
  // Only a starting capacity; a long listener list makes the string grow.
  out.reserve(160);
  out.push_back('{');
  write_member(out, "global_flag", global_flag, true);
  // The list is not a single bool, so its comma and key are written here by hand; the write_member
  // calls after the closing bracket add their own commas.
  out += ",";
  json::write_string(out, "servers_flag");
  out += ":[";
  for (std::size_t i = 0; i < servers_flag.size(); ++i) {
    if (i != 0) out.push_back(',');
    json::write_bool(out, servers_flag[i]);
  }
  out.push_back(']');
  write_member(out, "memory_overflow_risk", memory_overflow_risk);
  write_member(out, "logs_enabled", logs_enabled);
  write_member(out, "wait_for_index_default", wait_for_index_default);
  out.push_back('}');
  return out;
}

std::expected<StoredFlags, std::string> StoredFlags::from_json_text(std::string_view text) {
  // The position in this table is the field number that the switch below receives, so the two must
  // change together. The false on the last entry makes it optional, which lets a file without that
  // member still load.
  static constexpr json::Field kFields[] = {
      {"global_flag"},
      {"servers_flag"},
      {"memory_overflow_risk"},
      {"logs_enabled"},
      {"wait_for_index_default", false},
  };
  static constexpr json::RecordShape kShape{"struct Flags", kFields};
  StoredFlags stored;
  // The value that stays when the text lacks the optional member.
  stored.wait_for_index_default = false;
  json::TextCursor cursor(text);
  auto status = json::read_record(cursor, kShape, [&](std::size_t field, json::TextCursor& c) -> json::Status {
    switch (field) {
      case 0: return json::read_into(c, stored.global_flag);
      case 1: return read_bool_list(c, stored.servers_flag);
      case 2: return json::read_into(c, stored.memory_overflow_risk);
      case 3: return json::read_into(c, stored.logs_enabled);
      default: return json::read_into(c, stored.wait_for_index_default);
    }
  });
  // Checked only after a successful read, so the first error is kept; text left over after the
  // record is an error too.
  if (status) status = cursor.finish();
  if (!status) return std::unexpected(status.error().to_string());
  return stored;
}

Flags::Flags(const StoredFlags& stored, std::string path)
    : path_(std::move(path)),
      global_flag_(stored.global_flag),
      servers_count_(stored.servers_flag.size()),
      servers_flag_(std::make_unique<std::atomic<bool>[]>(stored.servers_flag.size())),
      memory_overflow_risk_(stored.memory_overflow_risk),
      logs_enabled_(stored.logs_enabled),
      wait_for_index_default_(stored.wait_for_index_default),
      stopped_(std::make_shared<runtime::AsyncSemaphore>(0)) {
  // Atomics cannot be copied, so the array is allocated at its final size and filled one entry at
  // a time. Its length stays fixed for the life of the object.
  for (std::size_t i = 0; i < servers_count_; ++i) servers_flag_[i].store(stored.servers_flag[i]);
}

std::expected<std::shared_ptr<Flags>, functions::FatalStartupError> Flags::load_or_create(
    const std::string& path, std::size_t count, std::span<const std::uint64_t> allowed) {
  // Taken before the read and held until return, so creating the defaults cannot interleave with a
  // rewrite_file on the same path.
  auto lock = functions::lock_file(path);
  auto loaded = traits::read_from_file<StoredFlags>(path);
  if (!loaded) {
    // A failed digest is reported instead of being replaced by defaults, so the damaged file stays
    // on disk as it was.
    if (traits::is_integrity_failure(loaded.error())) {
      const auto name = std::filesystem::path(path).filename().string();
      return std::unexpected(
          functions::FatalStartupError{"Data integrity check failed: " + errors::debug_quoted(name), true});
    }
    // Reached for every other read failure. The defaults must be on disk before the object exists,
    // because later setters read the file again and fail without it.
    loaded = StoredFlags::new_default(count, allowed);
    if (auto saved = traits::save_to_file(*loaded, path, svg::PAGE_SIZE); !saved) {
      return std::unexpected(functions::FatalStartupError{saved.error().message, false});
    }
  }
  return std::make_shared<Flags>(*loaded, path);
}

std::shared_ptr<Flags> Flags::initialize_flags(std::size_t count, std::span<const std::uint64_t> allowed) {
  auto flags = load_or_create(svg::DEFAULT_FILEPATH_FLAGS(), count, allowed);
  if (!flags) functions::exit_with(kLogTarget, flags.error());
  return std::move(*flags);
}

void Flags::stop() {
  // The flag is cleared before the semaphore closes, since a woken waiter checks the flag again
  // and must find it false to leave its loop.
  global_flag_.store(false, std::memory_order_relaxed);
  stopped_->close();
}

// Sleeps in pieces of at most 24 hours and checks the running flag between them: a wait of 60
// hours runs as 24, 24 and 12. A zero or negative duration does not sleep and just reports the
// flag.
asio::awaitable<bool> Flags::wait_while_running(std::chrono::milliseconds duration) const {
  using namespace asio::experimental::awaitable_operators;
  // The timer counts in nanoseconds from now: a wait of centuries is made of day-long pieces.
  constexpr std::chrono::milliseconds kLongestPiece = std::chrono::hours(24);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (global_flag() && duration.count() > 0) {
    const auto piece = std::min(duration, kLongestPiece);
    // Converting a very long duration to the timer's nanoseconds in one go could overflow, hence
    // the bounded piece.
    timer.expires_after(piece);
    // Whichever ends first cancels the other; the semaphore only ever ends a wait by being closed.
    (void)co_await (timer.async_wait(asio::use_awaitable) || stopped_->acquire());
    // The whole piece is subtracted even when the wait was cut short; that is harmless, because
    // after a stop the loop ends on the flag and not on the remaining time.
    duration -= piece;
  }
  co_return global_flag();
}

bool Flags::server_enabled(std::size_t index) const {
  if (index >= servers_count_) return default_allowed(index);
  return servers_flag_[index].load(std::memory_order_relaxed);
}

std::vector<bool> Flags::servers_flag() const {
  std::vector<bool> list(servers_count_);
  // Entries are loaded one by one, so a setter running meanwhile may show up in the copy or not;
  // the list is not a single snapshot.
  for (std::size_t i = 0; i < servers_count_; ++i) list[i] = servers_flag_[i].load(std::memory_order_relaxed);
  return list;
}

// The stored record, not the in-memory one, is written back.
template <typename Change, typename Saved>
Result<void> Flags::rewrite_file(Change&& change, Saved&& saved) {
  // The lock spans the read, the change, the save and the memory update. Releasing it earlier
  // would let a second writer start from an old record and drop this change.
  auto lock = functions::lock_file(path_);
  auto stored = traits::read_from_file<StoredFlags>(path_);
  if (!stored) {
    LOG_ERROR(kLogTarget, "{}", stored.error().message);
    return std::unexpected(CustomError(ErrorKind::ErrorReadingFiles));
  }
  // A refusal returns before anything is written, so the file keeps its content and the saved
  // callback does not run.
  if (Result<void> changed = change(*stored); !changed) return changed;
  if (auto written = traits::save_to_file(*stored, path_, svg::PAGE_SIZE); !written) {
    LOG_ERROR(kLogTarget, "{}", written.error().message);
    return std::unexpected(CustomError(ErrorKind::ErrorSavingFiles));
  }
  saved();
  return {};
}

Result<void> Flags::set_server_flag(std::size_t index, bool value) {
  return rewrite_file(
      [&](StoredFlags& stored) -> Result<void> {
        // Both lengths matter: the first guards the write to the stored list below, the second
        // guards the atomic array that the saved callback indexes. A file edited after start-up
        // can make them differ.
        if (index >= stored.servers_flag.size() || index >= servers_count_) {
          LOG_ERROR(kLogTarget, "listener index {} is beyond the {} stored and {} loaded listener flags", index,
                    stored.servers_flag.size(), servers_count_);
          return std::unexpected(CustomError(ErrorKind::InvalidRequest));
        }
        stored.servers_flag[index] = value;
        return {};
      },
      [&] { servers_flag_[index].store(value, std::memory_order_relaxed); });
}

Result<void> Flags::set_reports_enabled(bool value) {
  // This early store happens outside the lock, so two racing calls may leave memory with the value
  // that is saved first. The second store, made under the lock after saving, settles it: if true
  // is saved and then false, memory ends as false.
  logs_enabled_.store(value, std::memory_order_relaxed);
  return rewrite_file(
      [&](StoredFlags& stored) -> Result<void> {
        stored.logs_enabled = value;
        return {};
      },
      [&] { logs_enabled_.store(value, std::memory_order_relaxed); });
}

Result<void> Flags::set_wait_for_index_default(bool value) {
  // If the rewrite fails, this value stays in effect until the process ends, while the file still
  // holds the old one for the next start.
  wait_for_index_default_.store(value, std::memory_order_relaxed);
  return rewrite_file(
      [&](StoredFlags& stored) -> Result<void> {
        stored.wait_for_index_default = value;
        return {};
      },
      [&] { wait_for_index_default_.store(value, std::memory_order_relaxed); });
}

}  // namespace kestrova::flags
