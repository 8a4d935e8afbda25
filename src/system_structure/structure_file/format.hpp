// The JSON documents of the two structure files and the saved forms they hold: a keyspace record as
// [current volume, usage counter, {volume: bytes}, distributed], snapshot elements as [keyspace, changed],
// cache settings as [cache bytes, compression]. The writers produce compact text with every object's keys
// in ascending byte order (volume keys sort as text: "10" before "9"); the readers accept any order.
// Pure functions over plain values; callable from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestrova_external_utils/json/error.hpp"
#include "src/traits/volume_naming/functions.hpp"

namespace kestrova::system_structure::structure_file {

using traits::volume_naming::VolumeUsage;

struct SavedKeyspaceRecord {
  std::uint32_t current_volume = 0;
  std::uint64_t usage_counter = 0;
  VolumeUsage volumes;
  bool distributed = false;

  bool operator==(const SavedKeyspaceRecord&) const = default;
};

struct SavedSnapshotElement {
  std::string keyspace;
  bool changed = false;

  bool operator==(const SavedSnapshotElement&) const = default;
};

struct SavedCacheCompression {
  std::uint64_t cache_size = 0;
  bool compression = false;

  bool operator==(const SavedCacheCompression&) const = default;
};

// store -> keyspace -> record
using SavedStructureMap = std::map<std::string, std::map<std::string, SavedKeyspaceRecord>>;
// store -> the elements of its snapshot set
using SavedSnapshotMap = std::map<std::string, std::vector<SavedSnapshotElement>>;
// store -> keyspace -> cache settings
using SavedParameterMap = std::map<std::string, std::map<std::string, SavedCacheCompression>>;
// store -> keyspace -> schema name -> definition
using SavedSchemaTable = std::map<std::string, std::map<std::string, std::map<std::string, nlohmann::json>>>;

// {"root_inmemory", "root_inmemory_schemas", "snapshot"}
struct InmemoryDocument {
  SavedStructureMap root_inmemory;
  SavedSchemaTable root_inmemory_schemas;
  SavedSnapshotMap snapshot;
};

// {"system_root_persistent_params", "system_root_persistent_schemas", "system_root_persistent_structure"}
struct PersistentDocument {
  SavedParameterMap system_root_persistent_params;
  SavedSchemaTable system_root_persistent_schemas;
  SavedStructureMap system_root_persistent_structure;
};

// Compact JSON text; fails only when a schema definition holds a value JSON text cannot (a non-finite
// number).
json::Result<std::string> write_inmemory_document(const InmemoryDocument& document);
json::Result<std::string> write_persistent_document(const PersistentDocument& document);

// Decodes "root_inmemory", "snapshot" and "root_inmemory_schemas"; a missing or misshapen section fails
// with the JSON reader's text. Other members are ignored.
json::Result<InmemoryDocument> read_inmemory_document(const nlohmann::json& value);

// Decodes "system_root_persistent_structure" and "system_root_persistent_params" strictly. The schema
// section never fails: a missing or non-object section gives no schemas, a store whose value is not an
// object gets no keyspaces, and a keyspace whose value is not an object is left out.
json::Result<PersistentDocument> read_persistent_document(const nlohmann::json& value);

}  // namespace kestrova::system_structure::structure_file
