// ReservationStore: the narrow view of a database that the ordered-key generator needs: read one value,
// insert one value, make what was inserted durable. EngineReservationStore keeps the values in the
// default tree of an engine database of its own. A store is used by one generator, under that
// generator's lock; implementations need no locking of their own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_external_utils/functions/io_error.hpp"
#include "vask/db.hpp"

namespace kestrova::monotonic_counter {

using functions::IoError;
using functions::IoResult;

class ReservationStore {
 public:
  virtual ~ReservationStore() = default;

  // The value stored under `key`, or nullopt when there is none.
  virtual IoResult<std::optional<std::string>> get(std::string_view key) = 0;
  // Stores `value` under `key`; durable only after a successful flush().
  virtual IoResult<void> insert(std::string_view key, std::string_view value) = 0;
  // Makes every insert so far durable.
  virtual IoResult<void> flush() = 0;
};

// An engine error as an I/O error value carrying the engine's text.
IoError from_engine(vask::Error error);

class EngineReservationStore final : public ReservationStore {
 public:
  // Opens (creating when absent) the engine database in `directory`; the directory is locked while the
  // store lives. A directory still holding the entries file of the earlier file-based store is migrated:
  // see migrate_entries_file.
  static IoResult<std::unique_ptr<EngineReservationStore>> open(const std::filesystem::path& directory);

  IoResult<std::optional<std::string>> get(std::string_view key) override;
  IoResult<void> insert(std::string_view key, std::string_view value) override;
  IoResult<void> flush() override;

  // The earlier store's file inside the directory.
  static std::filesystem::path entries_path(const std::filesystem::path& directory);

 private:
  explicit EngineReservationStore(vask::Db db) : db_(std::move(db)) {}

  vask::Db db_;
};

}  // namespace kestrova::monotonic_counter
