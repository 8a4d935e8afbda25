#include "src/monotonic_counter/reservation_store.hpp"

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <system_error>

#include <xxhash.h>

#include "kestrova_external_utils/functions/atomic_file.hpp"
#include "src/monotonic_counter/metadata.hpp"

namespace kestrova::monotonic_counter {
namespace {

using Entries = std::map<std::string, std::string, std::less<>>;

// The earlier store's entries file, all integers little-endian:
//   "KOKS" magic, u32 entry count,
//   per entry: u32 key length, key bytes, u32 value length, value bytes,
//   u32 XXH32 (seed 0) of every byte before it.
constexpr std::string_view kMagic = "KOKS";
constexpr std::uint32_t kMaxField = 1u << 20;  // entries are a few dozen bytes; anything larger is damage

class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  bool u32(std::uint32_t& value) {
    if (bytes_.size() - pos_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(bytes_[pos_ + i])} << (8 * i);
    pos_ += 4;
    return true;
  }
  bool text(std::string& value) {
    std::uint32_t length = 0;
    if (!u32(length) || length > kMaxField || bytes_.size() - pos_ < length) return false;
    value.assign(bytes_.substr(pos_, length));
    pos_ += length;
    return true;
  }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

IoError corrupt(const std::filesystem::path& path) {
  return IoError::of(functions::IoErrorKind::InvalidData, "ordered-key store file is damaged: " + path.string());
}

IoResult<Entries> decode(std::string_view bytes, const std::filesystem::path& path) {
  if (bytes.size() < kMagic.size() + 8 || !bytes.starts_with(kMagic)) return std::unexpected(corrupt(path));
  const std::string_view body = bytes.substr(0, bytes.size() - 4);
  Cursor checksum(bytes.substr(bytes.size() - 4));
  std::uint32_t stored = 0;
  checksum.u32(stored);
  if (XXH32(body.data(), body.size(), 0) != stored) return std::unexpected(corrupt(path));

  Cursor cursor(body.substr(kMagic.size()));
  std::uint32_t count = 0;
  if (!cursor.u32(count)) return std::unexpected(corrupt(path));
  Entries entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string key;
    std::string value;
    if (!cursor.text(key) || !cursor.text(value)) return std::unexpected(corrupt(path));
    entries.insert_or_assign(std::move(key), std::move(value));
  }
  if (!cursor.at_end()) return std::unexpected(corrupt(path));
  return entries;
}

// The entries of the earlier store's file, or none when there is no such file. A damaged file fails.
IoResult<std::optional<Entries>> read_entries_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code error;
    if (!std::filesystem::exists(path, error) && !error) return std::optional<Entries>();
    return std::unexpected(IoError::from_errno(errno ? errno : EIO, "cannot open " + path.string()));
  }
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(IoError::from_errno(EIO, "cannot read " + path.string()));
  auto decoded = decode(bytes, path);
  if (!decoded) return std::unexpected(decoded.error());
  return std::optional<Entries>(std::move(*decoded));
}

// Which of the file's reservation and the database's to keep when both exist (a crash between writing
// the database and removing the file): the later reservation end, so no key issued under either is
// issued again. Two node ids mean two different generators, which is refused.
IoResult<bool> file_value_wins(std::string_view from_file, std::string_view in_database) {
  auto file = read_metadata(from_file);
  if (!file) return std::unexpected(file.error());
  auto database = read_metadata(in_database);
  if (!database) return std::unexpected(database.error());
  if (file->node_id != database->node_id) {
    return std::unexpected(IoError::of(functions::IoErrorKind::Other,
                                       "ordered-key store migration: the entries file and the database name "
                                       "different node ids"));
  }
  return file->reserved_until > database->reserved_until;
}

// Moves the earlier store's entries into the engine: each value is written unchanged where the database
// lacks it (or holds an earlier reservation), the database is flushed, and only then is the file removed
// and the directory synced. A crash at any point leaves the value in the file, the database, or both.
IoResult<void> migrate_entries_file(EngineReservationStore& store, const std::filesystem::path& directory) {
  const std::filesystem::path path = EngineReservationStore::entries_path(directory);
  auto entries = read_entries_file(path);
  if (!entries) return std::unexpected(entries.error());
  if (!*entries) return {};
  for (const auto& [key, value] : **entries) {
    auto current = store.get(key);
    if (!current) return std::unexpected(current.error());
    if (*current && **current != value) {
      auto wins = file_value_wins(value, **current);
      if (!wins) return std::unexpected(wins.error());
      if (!*wins) continue;
    }
    if (auto inserted = store.insert(key, value); !inserted) return inserted;
  }
  if (auto flushed = store.flush(); !flushed) return flushed;
  std::error_code error;
  if (!std::filesystem::remove(path, error) && error) {
    return std::unexpected(IoError::from_errno(error.value(), "cannot remove " + path.string()));
  }
  return functions::sync_directory(directory);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

IoError from_engine(vask::Error error) {
  const vask::IoError io = std::move(error).into_io_error();
  if (io.os_code() != 0) return IoError{functions::IoErrorKind::Os, io.os_code(), io.display()};
  return IoError::of(functions::IoErrorKind::Other, io.display());
}

std::filesystem::path EngineReservationStore::entries_path(const std::filesystem::path& directory) {
  return directory / "entries";
}

IoResult<std::unique_ptr<EngineReservationStore>> EngineReservationStore::open(const std::filesystem::path& directory) {
  // A damaged entries file is refused before anything is written: the generator never restarts from 0.
  if (auto entries = read_entries_file(entries_path(directory)); !entries) return std::unexpected(entries.error());
  auto db = vask::db::open(directory);
  if (!db) return std::unexpected(from_engine(std::move(db.error())));
  std::unique_ptr<EngineReservationStore> store(new EngineReservationStore(std::move(*db)));
  if (auto migrated = migrate_entries_file(*store, directory); !migrated) return std::unexpected(migrated.error());
  return store;
}

IoResult<std::optional<std::string>> EngineReservationStore::get(std::string_view key) {
  auto value = db_.default_tree().get(bytes_of(key));
  if (!value) return std::unexpected(from_engine(std::move(value.error())));
  if (!*value) return std::optional<std::string>();
  return std::optional<std::string>(std::in_place, reinterpret_cast<const char*>((*value)->data()), (*value)->size());
}

IoResult<void> EngineReservationStore::insert(std::string_view key, std::string_view value) {
  auto inserted = db_.default_tree().insert(bytes_of(key), bytes_of(value));
  if (!inserted) return std::unexpected(from_engine(std::move(inserted.error())));
  return {};
}

IoResult<void> EngineReservationStore::flush() {
  auto flushed = db_.default_tree().flush();
  if (!flushed) return std::unexpected(from_engine(std::move(flushed.error())));
  return {};
}

}  // namespace kestrova::monotonic_counter
