// ReservationStore: the narrow view of a database that the ordered-key generator needs: read one value,
// insert one value, make what was inserted durable. FileReservationStore is a small crash-safe
// implementation in a directory of its own. A store is used by one generator, under that generator's
// lock; implementations need no locking of their own.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_external_utils/functions/io_error.hpp"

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

// A directory holding one file of entries, replaced whole on every flush through a synced temporary file
// and a rename, so a crash leaves either the previous entries or the new ones. The file ends in a
// checksum: damaged entries are refused rather than read as other values.
class FileReservationStore final : public ReservationStore {
 public:
  // Creates the directory when absent and reads the entries file when present.
  static IoResult<std::unique_ptr<FileReservationStore>> open(const std::filesystem::path& directory);

  IoResult<std::optional<std::string>> get(std::string_view key) override;
  IoResult<void> insert(std::string_view key, std::string_view value) override;
  IoResult<void> flush() override;

  // The file that holds the entries, inside the store's directory.
  static std::filesystem::path entries_path(const std::filesystem::path& directory);

 private:
  FileReservationStore(std::filesystem::path directory, std::map<std::string, std::string, std::less<>> entries)
      : directory_(std::move(directory)), entries_(std::move(entries)) {}

  std::filesystem::path directory_;
  std::map<std::string, std::string, std::less<>> entries_;
  bool dirty_ = false;
};

}  // namespace kestrova::monotonic_counter
