// What both structure registries do alike with their store -> keyspace -> record map: making a new
// keyspace's record, adding it or putting a removed one back, listing the records for a save, building the
// map from a structure file's section, and decoding a file's document. Callable from any thread; each step
// holds one store's shard lock at most, never across a suspension.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/json/error.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "src/system_structure/structure_file/file.hpp"
#include "src/system_structure/structure_file/format.hpp"
#include "src/traits/keyspace_record/structure.hpp"

namespace kestrova::system_structure::keyspace_registry {

using traits::keyspace_record::KeyspaceRecord;
using traits::keyspace_record::StructureMap;

// A new keyspace's record: volume 0 and a fresh current volume, nothing counted. A persistent keyspace's
// record has its (empty) key counters.
std::shared_ptr<KeyspaceRecord> new_record(bool distributed, bool persistent);

// Adds the record under (store, keyspace), registering the store when missing; false, changing nothing,
// when the keyspace is there. The store's entry is held while the keyspace's is taken, so a concurrent
// removal of the store never drops a keyspace being added.
bool insert_keyspace(StructureMap& map, const std::string& store, const std::string& keyspace,
                     std::shared_ptr<KeyspaceRecord> record);
// The same, replacing a record that is there.
void put_keyspace(StructureMap& map, const std::string& store, const std::string& keyspace,
                  std::shared_ptr<KeyspaceRecord> record);

struct RecordRef {
  std::string store;
  std::string keyspace;
  std::shared_ptr<KeyspaceRecord> record;
};
// Every store (those without keyspaces too) and every record, store by store.
struct Listing {
  std::vector<std::string> stores;
  std::vector<RecordRef> records;
};
Listing list(StructureMap& map);

// Adds the records a structure file's section describes, as saved.
void insert_saved(StructureMap& map, const structure_file::SavedStructureMap& saved, bool persistent);

// `build(document)` over a document the reader produced; a misshapen document is logged and gives
// "Value parsing error".
template <typename Document, typename Build>
auto build_read(json::Result<Document> document, Build build) -> Result<decltype(build(std::move(*document)))> {
  if (!document) {
    LOG_ERROR(structure_file::kLogTarget, "{}", document.error().to_string());
    return std::unexpected(CustomError(ErrorKind::ValueParsingError));
  }
  return build(std::move(*document));
}

}  // namespace kestrova::system_structure::keyspace_registry
