// What the record writes of persistent keyspaces share (inserts, bulk inserts, updates, bulk updates): the
// registry look-ups, a value made ready for storing, the enforced-schema check, and the depending-key
// records that back a record's pointers. Internal to src/root_persistent; the engine calls block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "src/root_item/structure.hpp"
#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/value_types/index_value.hpp"

namespace kestrova::root_persistent::implementations {

// "Store {} not found" / "Keyspace {} not found" unless `map` holds the keyspace.
template <typename T>
Result<std::shared_ptr<T>> keyspace_level(const root_inmemory::StoreKeyspaceMap<T>& map, const std::string& store,
                                          const std::string& keyspace) {
  auto keyspaces = root_inmemory::find_level(map, store);
  if (!keyspaces) return std::unexpected(CustomError::store_not_found(store));
  auto level = root_inmemory::find_level(*keyspaces, keyspace);
  if (!level) return std::unexpected(CustomError::keyspace_not_found(keyspace));
  return level;
}

inline CustomError volume_missing(std::uint32_t volume) {
  return CustomError::volume_not_found(std::to_string(volume));
}

// ---- Values as they are stored ----

// The value made ready for storing: when its text names "pointers" or "timestamps" it is parsed, its
// timestamps are lifted to the top level and its pointers taken out, and the text is rewritten from it;
// otherwise the text is kept as it came, unparsed.
struct ShapedValue {
  std::string text{};
  std::optional<nlohmann::json> parsed{};
  std::optional<root_item::PointerMap> pointers{};
  std::optional<RootPersistent::Timestamps> timestamps{};

  std::optional<root_item::TimestampMap> timestamp_map() const {
    if (!timestamps) return std::nullopt;
    return timestamps->map;
  }
};

// `lenient`: a text that does not parse is kept as it came, as the bulk writes keep it, instead of being
// refused with "Value parsing error".
Result<ShapedValue> shape_value(std::string text, bool lenient);
// Runs the timestamp and pointer extractions on a value already parsed from `shaped.text`.
Result<void> extract_special_members(ShapedValue& shaped, nlohmann::json parsed);

bool satisfies_schema(const ShapedValue& shaped, const nlohmann::json& definition);

// What value indexing learns: the parsed value without the fields that became timestamps, or the text.
value_types::IndexValue index_value_of(ShapedValue& shaped);

// ---- Depending-key records ----

// One pointer of a record and the data database its depending-key record lives in.
struct Link {
  std::string field;
  std::string keyspace;
  Key target = 0;
  Database database;
};

// Finds every pointer's target record (same store) and the database its depending-key record goes to,
// before anything is written: "Keyspace {} with corresponding pointer does not exist", "Internal volume
// not found {}", "Corresponding pointer {} not found", "Store {} not found".
Result<std::vector<Link>> resolve_links(const PersistentMaps& maps, const std::string& store,
                                        const std::optional<root_item::PointerMap>& pointers);
// The links of pointers whose keyspace still has its data database, targets unchecked: those whose
// depending-key records can be removed (a keyspace that is gone took them with it).
std::vector<Link> existing_links(const PersistentMaps& maps, const std::string& store,
                                 const root_item::PointerMap& pointers);

// Writes the depending-key records of the record `key` of `keyspace`. When one cannot be written, those
// written are removed again and the error is the result ("Unable to insert pointer", logged, or "Value
// parsing error").
Result<void> link(std::span<const Link> links, const std::string& keyspace, Key key);
// Removes the depending-key records of `key` for `links`; a failure is logged and the rest go on.
void unlink(std::span<const Link> links, Key key);

// ---- Rewriting a stored record ----

// Where one record lives. The references must outlive the slot.
struct RecordSlot {
  const PersistentMaps& maps;
  const std::string& store;
  const std::string& keyspace;
  const VolumeTrees& trees;
  std::uint32_t volume;
  Key key;

  // The tree of the record's volume; "Internal volume not found {}".
  Result<vask::Tree> tree() const;
  // The stored bytes through `rewrite` (a rewrite of this record), or none; "Unable to update the value"
  // (logged).
  Result<std::optional<vask::IVec>> read(vask::KeyRewrite& rewrite) const;
  // The compare-and-swap of the record from `expected` to `proposed`: false when another write came
  // first. "Internal volume not found {}", "Unable to update the value" (logged).
  Result<bool> swap(vask::Bytes expected, vask::Bytes proposed) const;
  // The same through `rewrite`, after its read.
  Result<bool> swap(vask::KeyRewrite& rewrite, vask::Bytes expected, vask::Bytes proposed) const;
};

// After a rewrite whose follow-up failed with `cause`: puts the record back from the bytes the rewrite
// stored (`written`) to those it replaced (`previous`), and when that lands `undo` puts back whatever
// else the rewrite changed. A write that landed meanwhile is kept, `undo` is not run, and that is logged.
// The error to answer: `cause`, or "Failed to rollback to the previous state" (logged) when the record
// cannot be written.
CustomError put_back(const RecordSlot& slot, vask::Bytes written, vask::Bytes previous, CustomError cause,
                     const std::function<void()>& undo);

}  // namespace kestrova::root_persistent::implementations
