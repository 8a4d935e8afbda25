// Pointers between records of one store: reading a pointer reference, checking the record it names, and
// keeping the pointed record's depending keys (the reverse relation) up to date.
#include <utility>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/root_inmemory/implementations/support.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_item/functions.hpp"

namespace kestrova::root_inmemory {

using implementations::add_depending_key;
using implementations::drop_depending_key;
using implementations::kLogTarget;
using root_item::RootItem;

namespace {

// The key map of a pointed record, or the error that names the missing level: a missing volume counts
// as a missing keyspace unless `volume_error` (the reference check reports it as a volume).
Result<std::shared_ptr<KeyMap>> pointed_key_map(const RootInmemory& root, const std::string& store,
                                                const std::string& pointed_keyspace, Key pointed_key,
                                                bool volume_error) {
  auto keys = root.locate_key_map(store, pointed_keyspace, pointed_key);
  if (keys) return std::move(*keys);
  switch (keys.error()) {
    case RootInmemory::MissingLevel::Store:
      return std::unexpected(CustomError::store_not_found(store));
    case RootInmemory::MissingLevel::Volume:
      if (!volume_error) break;
      return std::unexpected(CustomError::volume_not_found(std::to_string(key_volume(pointed_key))));
    case RootInmemory::MissingLevel::Keyspace:
      break;
  }
  return std::unexpected(CustomError::pointer_keyspace_not_found(pointed_keyspace));
}

// Re-archives the pointed record after change(item), under the write lock of its key's shard, so that
// two changes of one record's depending keys never interleave. A record that cannot be decoded or
// archived again is left as it was.
template <typename Change>
Result<void> rewrite_pointed_record(const RootInmemory& root, const std::string& store,
                                    const std::string& pointed_keyspace, Key pointed_key, Change&& change) {
  auto keys = pointed_key_map(root, store, pointed_keyspace, pointed_key, false);
  if (!keys) return std::unexpected(keys.error());
  auto outcome = (*keys)->with_mut(pointed_key, [&](Record& bytes) -> Result<void> {
    auto item = RootItem::convert_from_bytes_zero_copy(bytes);
    if (!item) return std::unexpected(item.error());
    change(*item);
    auto archive = item->convert_to_bytes_zero_copy();
    if (!archive) return std::unexpected(archive.error());
    bytes = std::move(*archive);
    return {};
  });
  if (!outcome) return std::unexpected(CustomError::pointer_not_found(key_to_string(pointed_key)));
  return std::move(*outcome);
}

}  // namespace

Result<PointerTarget> RootInmemory::get_foreign_items(const nlohmann::json& reference) {
  if (!reference.is_array()) return std::unexpected(CustomError(ErrorKind::ValueParsingError));
  if (reference.size() < 2 || !reference[1].is_string()) return std::unexpected(CustomError(ErrorKind::InvalidRequest));
  const auto& key_text = reference[1].get_ref<const std::string&>();
  auto key = parse_decimal_key(key_text);
  if (!key) {
    LOG_ERROR(kLogTarget, "{}", key.error());
    return std::unexpected(CustomError::pointing_key_parsing_error(key_text));
  }
  if (!reference[0].is_string()) return std::unexpected(CustomError(ErrorKind::InvalidRequest));
  return PointerTarget{reference[0].get_ref<const std::string&>(), *key};
}

Result<void> RootInmemory::check_pointed_record(const std::string& store, const std::string& pointed_keyspace,
                                                Key pointed_key) const {
  auto keys = pointed_key_map(*this, store, pointed_keyspace, pointed_key, true);
  if (!keys) return std::unexpected(keys.error());
  // The expiry is read in place: the record is not decoded for the check.
  auto expiry = (*keys)->with(pointed_key, [](const Record& bytes) {
    return root_item::functions::read_expiration_time(bytes.bytes());
  });
  if (!expiry) return std::unexpected(CustomError::pointer_not_found(key_to_string(pointed_key)));
  if (!*expiry) return std::unexpected(expiry->error());
  if (**expiry) return std::unexpected(CustomError::pointer_has_expiration(key_to_string(pointed_key)));
  return {};
}

Result<std::optional<root_item::PointerMap>> RootInmemory::get_pointers_root_inmemory(const std::string& store,
                                                                                     nlohmann::json& value,
                                                                                     std::string& text) const {
  if (!value.is_object()) return std::nullopt;
  auto pointers = value.find("pointers");
  if (pointers == value.end() || !pointers->is_object()) return std::nullopt;
  root_item::PointerMap map;
  for (const auto& [field, reference] : pointers->items()) {
    auto target = get_foreign_items(reference);
    if (!target) return std::unexpected(target.error());
    if (auto checked = check_pointed_record(store, target->keyspace, target->key); !checked) {
      return std::unexpected(checked.error());
    }
    map.emplace(field, std::pair(std::move(target->keyspace), target->key));
  }
  value.erase(pointers);
  auto rewritten = implementations::write_json_text(value);
  if (!rewritten) return std::unexpected(rewritten.error());
  text = std::move(*rewritten);
  if (map.empty()) return std::nullopt;
  return map;
}

Result<void> RootInmemory::insert_depending_key(const std::string& store, const std::string& depending_keyspace,
                                                const std::string& pointed_keyspace, Key depending_key,
                                                Key pointed_key) {
  return rewrite_pointed_record(*this, store, pointed_keyspace, pointed_key,
                                [&](RootItem& item) { add_depending_key(item, depending_keyspace, depending_key); });
}

Result<void> RootInmemory::remove_depending_key(const std::string& store, const std::string& depending_keyspace,
                                                const std::string& pointed_keyspace, Key depending_key,
                                                Key pointed_key) {
  return rewrite_pointed_record(*this, store, pointed_keyspace, pointed_key,
                                [&](RootItem& item) { drop_depending_key(item, depending_keyspace, depending_key); });
}

}  // namespace kestrova::root_inmemory
