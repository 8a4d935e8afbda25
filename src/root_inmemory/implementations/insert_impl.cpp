// The insert of one record into an in-memory keyspace.
#include <utility>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/keyspace_common/functions.hpp"
#include "src/monotonic_counter/key_generator.hpp"
#include "src/root_inmemory/implementations/support.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/traits/enforced_schemas/structure.hpp"
#include "src/traits/memory_usage/functions.hpp"

namespace kestrova::root_inmemory {

using implementations::parse_json_text;
using implementations::write_json_text;
using monotonic_counter::KeyGenerator;
using root_item::RootItem;

namespace {

// The value as it will be stored, with what the insert took out of it.
struct ShapedValue {
  std::string text;
  // Set when the text was parsed: the value after the pointer and timestamp steps.
  std::optional<nlohmann::json> parsed;
  std::optional<root_item::PointerMap> pointers;
  std::optional<root_item::TimestampMap> timestamps;
};

// A value that names neither "pointers" nor "timestamps" anywhere in its text is stored as it came,
// without being parsed.
Result<ShapedValue> shape_value(const RootInmemory& root, const std::string& store, std::string text) {
  ShapedValue shaped;
  shaped.text = std::move(text);
  if (shaped.text.find("pointers") == std::string::npos && shaped.text.find("timestamps") == std::string::npos) {
    return shaped;
  }
  auto parsed = parse_json_text(shaped.text);
  if (!parsed) return std::unexpected(parsed.error());
  auto pointers = root.get_pointers_root_inmemory(store, *parsed, shaped.text);
  if (!pointers) return std::unexpected(pointers.error());
  auto timestamps = keyspace_common::lift_timestamps(*parsed, shaped.text, implementations::kLogTarget);
  if (!timestamps) return std::unexpected(timestamps.error());
  shaped.parsed = std::move(*parsed);
  shaped.pointers = std::move(*pointers);
  shaped.timestamps = std::move(*timestamps);
  return shaped;
}

bool satisfies_schema(const ShapedValue& shaped, const nlohmann::json& definition) {
  return keyspace_common::satisfies_schema(shaped.parsed, shaped.text, definition, shaped.pointers,
                                           shaped.timestamps, implementations::kLogTarget);
}

// Stores the archive as a new record under `key` in `volume` and gives its size for volume accounting.
Result<std::size_t> store_new_record(const VolumeMap& volumes, std::uint32_t volume, Key key, Record archive) {
  const std::size_t size = archive.size() + kRecordOverhead;
  switch (RootInmemory::place_record(volumes, volume, key, std::move(archive))) {
    case RootInmemory::Placement::Placed:
      return size;
    case RootInmemory::Placement::KeyTaken:
      return std::unexpected(CustomError(ErrorKind::KeyAlreadyExists));
    case RootInmemory::Placement::NoVolume:
      break;
  }
  return std::unexpected(CustomError::volume_not_found(std::to_string(volume)));
}

// What value indexing learns: the parsed value without the fields that became timestamps, or the text
// (moved: the insert has no further use for it).
value_types::IndexValue index_value_of(ShapedValue& shaped) {
  if (!shaped.parsed) return value_types::IndexValue::raw(std::move(shaped.text));
  return keyspace_common::indexed_value(std::move(*shaped.parsed), shaped.timestamps ? &*shaped.timestamps : nullptr);
}

}  // namespace

asio::awaitable<Result<InsertOutcome>> RootInmemory::insert_key_value_root_inmemory(
    InsertInput input, monotonic_counter::MonotonicCounter& counter,
    system_structure::inmemory_structure::SystemStructureInmemory& structure) {
  const std::string& store = *input.store;
  const std::string& keyspace = *input.keyspace;

  // A client-chosen key decides its own volume once it is parsed, after the value has been checked.
  std::uint32_t volume = 0;
  if (!input.custom_key) {
    if (input.volume) {
      volume = *input.volume;
    } else {
      auto current = traits::memory_usage::get_current_volume(structure.root_inmemory_current, store, keyspace);
      if (!current) co_return std::unexpected(current.error());
      volume = *current;
    }
  }

  auto keyspaces = find_store(store);
  if (!keyspaces) co_return std::unexpected(CustomError::store_not_found(store));
  auto volumes = find_level(*keyspaces, keyspace);
  if (!volumes) co_return std::unexpected(CustomError::keyspace_not_found(keyspace));

  auto shaped = shape_value(*this, store, std::move(input.value));
  if (!shaped) co_return std::unexpected(shaped.error());

  if (input.schema) {
    const std::string& schema = *input.schema;
    auto definition = co_await structure.enforced_schemas.is_schema_enforced(store, keyspace, schema);
    if (definition && !satisfies_schema(*shaped, *definition)) {
      co_return std::unexpected(CustomError(ErrorKind::SchemaMismatch));
    }
  }

  RootItem item{
      .expiration_time = input.expiry,
      .schema = std::move(input.schema),
      .value = std::move(shaped->text),
      .pointers = std::move(shaped->pointers),
      .depending_keys = std::nullopt,
      .timestamps = shaped->timestamps,
  };
  auto archive = item.convert_to_bytes_zero_copy();
  if (!archive) co_return std::unexpected(archive.error());
  shaped->text = std::move(item.value);

  auto new_key = input.custom_key ? KeyGenerator::get_new_custom_key(*input.custom_key)
                                  : KeyGenerator::get_new_ordered_key(counter, volume);
  if (!new_key) co_return std::unexpected(new_key.error());
  const Key key = new_key->key;
  volume = key_volume(key);

  auto size = store_new_record(*volumes, volume, key, std::move(*archive));
  if (!size) co_return std::unexpected(size.error());

  if (item.pointers) {
    std::vector<const root_item::PointerMap::value_type*> linked;
    for (const auto& pointer : *item.pointers) {
      const auto& [pointed_keyspace, pointed_key] = pointer.second;
      auto link = insert_depending_key(store, keyspace, pointed_keyspace, key, pointed_key);
      if (!link) {
        // The record never became visible as linked: take it and its earlier back-references away again.
        if (auto keys = volumes->get(volume)) (*keys)->erase(key);
        for (const auto* done : linked) {
          (void)remove_depending_key(store, keyspace, done->second.first, key, done->second.second);
        }
        co_return std::unexpected(link.error());
      }
      linked.push_back(&pointer);
    }
  }

  // Announced once the record is complete, so no subscriber hears of a record that is then taken back.
  announce(input.store, input.keyspace, volume, key, shaped->text);

  co_return InsertOutcome{
      .key = key,
      .index_value = index_value_of(*shaped),
      .timestamps = std::move(shaped->timestamps),
      .size = *size,
      .volume = volume,
  };
  // g++ 12 takes the coroutine frame's release here for a mismatch with its allocation (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
}
#pragma GCC diagnostic pop

Result<InsertOutcome> RootInmemory::insert_empty_record_root_inmemory(const SharedText& store,
                                                                      const SharedText& keyspace,
                                                                      const std::optional<std::string>& key_text,
                                                                      std::optional<std::uint32_t> expiry) {
  auto keyspaces = find_store(*store);
  if (!keyspaces) return std::unexpected(CustomError::store_not_found(*store));
  auto volumes = find_level(*keyspaces, *keyspace);
  if (!volumes) return std::unexpected(CustomError::keyspace_not_found(*keyspace));
  if (!key_text) return std::unexpected(CustomError(ErrorKind::InvalidRequest));
  auto parsed = KeyGenerator::get_new_custom_key(*key_text);
  if (!parsed) return std::unexpected(parsed.error());
  const Key key = parsed->key;
  const std::uint32_t volume = key_volume(key);

  const RootItem item{.expiration_time = expiry};
  auto archive = item.convert_to_bytes_zero_copy();
  if (!archive) return std::unexpected(CustomError(ErrorKind::ValueParsingError));
  auto size = store_new_record(*volumes, volume, key, std::move(*archive));
  if (!size) return std::unexpected(size.error());
  announce(store, keyspace, volume, key, item.value);
  return InsertOutcome{.key = key, .size = *size, .volume = volume};
}

}  // namespace kestrova::root_inmemory
