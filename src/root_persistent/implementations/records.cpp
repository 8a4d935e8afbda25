/*
 * Prepares record values for storing, keeps the depending-key records behind their pointers, and
 * swaps stored records by comparing bytes. A text is shaped first, which splits off its pointers
 * and timestamps; schema checking and indexing then work from that shaped value. Pointers are
 * resolved to links holding their database handles before link writes anything, so a bad pointer
 * is found while there is nothing to undo. Record rewrites report a lost race as false, apart from
 * errors, and put_back relies on that difference when it reverses one.
 */
#include "src/root_persistent/implementations/records.hpp"

#include <utility>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/traits/generic.hpp"
#include "src/root_item/functions.hpp"
#include "src/root_persistent/implementations/support.hpp"
#include "src/root_persistent/layout.hpp"

namespace kestrova::root_persistent::implementations {

// The timestamp step runs first and the pointer step writes the final text. The optional members
// of `shaped` are filled only once both have succeeded, but the text may already have changed when
// an error is returned.
Result<void> extract_special_members(ShapedValue& shaped, nlohmann::json parsed) {
  auto timestamps = RootPersistent::process_timestamps_map_for_index(shaped.text, parsed);
  if (!timestamps) return std::unexpected(timestamps.error());
  auto pointers = RootPersistent::process_pointers(parsed, shaped.text);
  if (!pointers) return std::unexpected(pointers.error());
  shaped.timestamps = std::move(*timestamps);
  shaped.pointers = std::move(*pointers);
  shaped.parsed = std::move(parsed);
  return {};
}

Result<ShapedValue> shape_value(std::string text, bool lenient) {
  ShapedValue shaped{.text = std::move(text)};
  // A plain substring test spares other texts the parse. It can match inside a string too:
  // {"note":"no pointers"} is parsed and its text rewritten, although no member is taken out.
  if (shaped.text.find("pointers") == std::string::npos && shaped.text.find("timestamps") == std::string::npos) {
    return shaped;
  }
  auto parsed = traits::convert_string_to_json_value(shaped.text);
  if (!parsed) {
    // Leniency covers only a failed parse; a malformed pointer in a text that parses is still
    // refused below.
    if (lenient) return shaped;
    LOG_ERROR(kCrudTarget, "{}", parsed.error().to_string());
    return std::unexpected(CustomError(ErrorKind::ValueParsingError));
  }
  if (auto extracted = extract_special_members(shaped, std::move(*parsed)); !extracted) {
    return std::unexpected(extracted.error());
  }
  return shaped;
}

// The pointers and timestamps are passed beside the parsed value because extraction has already
// separated them from it.
bool satisfies_schema(const ShapedValue& shaped, const nlohmann::json& definition) {
  return keyspace_common::satisfies_schema(shaped.parsed, shaped.text, definition, shaped.pointers,
                                           shaped.timestamp_map(), kCrudTarget);
}

// Gives up the parsed value by moving it, so anything that still needs it, such as
// satisfies_schema, has to run before this.
value_types::IndexValue index_value_of(ShapedValue& shaped) {
  if (!shaped.parsed) return value_types::IndexValue::raw(shaped.text);
  return keyspace_common::indexed_value(std::move(*shaped.parsed), shaped.timestamps ? &shaped.timestamps->map : nullptr);
}

Result<std::vector<Link>> resolve_links(const PersistentMaps& maps, const std::string& store,
                                        const std::optional<root_item::PointerMap>& pointers) {
  std::vector<Link> links;
  if (!pointers) return links;
  for (const auto& [field, target] : *pointers) {
    const auto& [keyspace, key] = target;
    auto trees = maps.volume_trees(store, keyspace);
    if (!trees) return std::unexpected(CustomError::pointer_keyspace_not_found(keyspace));
    auto tree = trees->get(key_volume(key));
    if (!tree) return std::unexpected(volume_missing(key_volume(key)));
    auto found = tree->get(layout::key_bytes(key));
    // A failed read and an absent record get the same answer here.
    if (!found || !*found) return std::unexpected(CustomError::pointer_not_found(key_to_string(key)));
    auto keyspaces = root_inmemory::find_level(maps.root_dbs, store);
    if (!keyspaces) return std::unexpected(CustomError::store_not_found(store));
    Database database = root_inmemory::find_level(*keyspaces, keyspace);
    if (!database) return std::unexpected(CustomError::pointer_keyspace_not_found(keyspace));
    links.push_back(Link{field, keyspace, key, std::move(database)});
  }
  return links;
}

std::vector<Link> existing_links(const PersistentMaps& maps, const std::string& store,
                                 const root_item::PointerMap& pointers) {
  std::vector<Link> links;
  for (const auto& [field, target] : pointers) {
    Database database = maps.data_database(store, target.first);
    if (database) links.push_back(Link{field, target.first, target.second, std::move(database)});
  }
  return links;
}

void unlink(std::span<const Link> links, Key key) {
  for (const Link& link : links) {
    // The key starts with the pointed record's key and ends with the pointing one.
    // search_by_pointer depends on this layout: it scans by the first part and takes the last 16
    // bytes as its result.
    auto removed = link.database->default_tree().remove(layout::depending_key(link.target, key));
    if (!removed) LOG_ERROR(kCrudTarget, "{}", removed.error().display());
  }
}

Result<void> link(std::span<const Link> links, const std::string& keyspace, Key key) {
  for (std::size_t i = 0; i < links.size(); ++i) {
    const Link& pointer = links[i];
    // The stored pair lets search_by_pointer tell apart entries under the same target by pointing
    // keyspace and field.
    auto value = root_item::functions::archive_text_pair(keyspace, pointer.field);
    Result<void> failure;
    if (!value) {
      failure = std::unexpected(value.error());
    } else if (auto written = pointer.database->default_tree().insert(layout::depending_key(pointer.target, key),
                                                                      vask::IVec(*value));
               !written) {
      failure = std::unexpected(engine_failure(kCrudTarget, written.error(), ErrorKind::InsertPointerFailed));
    }
    if (!failure) {
      // Covers only the links before the failed one: a failure at i = 2 removes the records of
      // links 0 and 1.
      unlink(links.first(i), key);
      return failure;
    }
  }
  return {};
}

Result<vask::Tree> RecordSlot::tree() const {
  auto tree = trees.get(volume);
  if (!tree) return std::unexpected(volume_missing(volume));
  return std::move(*tree);
}

Result<std::optional<vask::IVec>> RecordSlot::read(vask::KeyRewrite& rewrite) const {
  auto read = rewrite.read();
  if (!read) return std::unexpected(engine_failure(kCrudTarget, read.error(), ErrorKind::UpdateValueFailed));
  return std::move(*read);
}

namespace {

// The engine's own result: a value when the swap landed, the current bytes when another write came first.
Result<bool> swap_outcome(const vask::Result<vask::CompareAndSwapResult>& swapped) {
  // The outer result carries engine errors; the inner one only says whether the swap landed, so a
  // conflict becomes false and is not logged.
  if (!swapped) return std::unexpected(engine_failure(kCrudTarget, swapped.error(), ErrorKind::UpdateValueFailed));
  return swapped->has_value();
}

}  // namespace

Result<bool> RecordSlot::swap(vask::Bytes expected, vask::Bytes proposed) const {
  // Two layers come back: the outer is empty when the volume has no tree, the inner is the outcome
  // of the swap itself.
  auto swapped = trees.with(volume, [&](const vask::Tree& tree) {
    return tree.compare_and_swap(layout::key_bytes(key), expected, vask::IVec(proposed));
  });
  if (!swapped) return std::unexpected(volume_missing(volume));
  return swap_outcome(*swapped);
}

Result<bool> RecordSlot::swap(vask::KeyRewrite& rewrite, vask::Bytes expected, vask::Bytes proposed) const {
  return swap_outcome(rewrite.compare_and_swap(expected, vask::IVec(proposed)));
}

CustomError put_back(const RecordSlot& slot, vask::Bytes written, vask::Bytes previous, CustomError cause,
                     const std::function<void()>& undo) {
  // The arguments run backwards on purpose. After a rewrite from A to B this swaps B for A; if
  // another write has since stored C, the comparison fails and C stays.
  auto restored = slot.swap(written, previous);
  if (!restored) {
    LOG_ERROR(kCrudTarget, "Record {} of {}/{} could not be put back after: {}", key_to_string(slot.key), slot.store,
              slot.keyspace, cause.stringify());
    return CustomError(ErrorKind::RollbackFailed);
  }
  if (!*restored) {
    LOG_ERROR(kCrudTarget, "Record {} of {}/{} keeps a later write instead of being put back after: {}",
              key_to_string(slot.key), slot.store, slot.keyspace, cause.stringify());
    return cause;
  }
  // Runs only once the old bytes are back, so the rest is never reverted under a record that kept
  // newer content.
  undo();
  return cause;
}

}  // namespace kestrova::root_persistent::implementations
