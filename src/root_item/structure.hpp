// RootItem: one stored record, its JSON value as text together with the facts kept beside it (enforced
// schema, expiry, pointers to other records, the records pointing to it, timestamp fields). Between
// operations a record exists only as its archive, a position-independent byte image whose layout is a
// file format (in-memory values, snapshot files, engine trees) fixed in archive_format.hpp.
// RootItem is plain data; archiving and rebuilding share nothing and may run on any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "src/root_item/aligned_bytes.hpp"

namespace kestrova::root_item {

// Field name -> (keyspace name, key) of the record the field points to.
using PointerMap = std::map<std::string, std::pair<std::string, Key>>;
// Keyspace name -> keys of that keyspace's records whose pointers refer to this record.
using DependingKeysMap = std::map<std::string, std::set<Key>>;
// Field name -> instant in Unix nanoseconds.
using TimestampMap = std::map<std::string, std::int64_t>;

struct RootItem {
  // Absolute expiry in Unix seconds; absent for records that never expire.
  std::optional<std::uint32_t> expiration_time{};
  // The enforced schema the record was written against, when the write named one.
  std::optional<std::string> schema{};
  // The record's value as JSON text, exactly as the writer stored it.
  std::string value{};
  // An absent map and a present empty map are different states and archive differently.
  std::optional<PointerMap> pointers{};
  std::optional<DependingKeysMap> depending_keys{};
  std::optional<TimestampMap> timestamps{};

  // The archive as an ordinary byte vector (for the storage engine). Fails with ValueParsingError, after
  // an ERROR log line, for a text of 2^30 bytes or more or an archive of 2 GiB or more.
  Result<std::vector<std::uint8_t>> convert_to_bytes() const;
  // The same archive in its 16-aligned buffer, without a copy (kept as an in-memory record's value).
  Result<AlignedBytes> convert_to_bytes_zero_copy() const;

  // Copies `bytes` into an aligned buffer, validates the archive and rebuilds the record. Any broken rule
  // fails with ValueParsingError after an ERROR log line; nothing is rebuilt from a refused archive.
  static Result<RootItem> convert_from_bytes(std::span<const std::uint8_t> bytes);
  // Validates and rebuilds from a buffer that is already aligned, without copying it.
  static Result<RootItem> convert_from_bytes_zero_copy(const AlignedBytes& bytes);

  bool operator==(const RootItem&) const = default;
};

}  // namespace kestrova::root_item
