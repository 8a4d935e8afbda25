/*
 * Converts the two structure documents between plain structs and compact JSON text. Writing starts
 * at a document function, which emits its members through write_member; the generic writer then
 * walks the nested maps down to the write_json overloads here. Reading runs a cursor over parsed
 * JSON, sends each known member to its field and comes down to the matching read_json overloads.
 * Records are arrays without field names, so each reader and writer pair must agree on the order
 * of the elements. A status is passed along throughout, and the first error ends the work.
 */
#include "src/system_structure/structure_file/format.hpp"

#include <string_view>
#include <utility>

#include "kestrova_external_utils/json/record.hpp"
#include "kestrova_external_utils/json/value_cursor.hpp"
#include "kestrova_external_utils/json/writer.hpp"

namespace kestrova::system_structure::structure_file {

namespace {

// Within each document these names are in ascending byte order, and the write functions emit their
// members in that same order.
constexpr std::string_view kRootInmemory = "root_inmemory";
constexpr std::string_view kRootInmemorySchemas = "root_inmemory_schemas";
constexpr std::string_view kSnapshot = "snapshot";
constexpr std::string_view kPersistentParams = "system_root_persistent_params";
constexpr std::string_view kPersistentSchemas = "system_root_persistent_schemas";
constexpr std::string_view kPersistentStructure = "system_root_persistent_structure";

// Reads the elements of a fixed-size JSON array one by one, with the reader's length and trailing-element
// errors.
template <json::JsonCursor C>
class TupleReader {
 public:
  // The size serves only the wording of errors, such as "a tuple of size 4"; the number of next()
  // calls sets how many elements are really required.
  TupleReader(C& cursor, std::size_t size) : cursor_(cursor), expected_(fmt::format("a tuple of size {}", size)) {}

  json::Status begin() { return cursor_.begin_array(expected_); }

  template <typename T>
  json::Status next(T& out) {
    auto more = cursor_.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    // The array ended early. count_ still holds the number of elements already read, so [3,10]
    // read as a keyspace record fails on the third call with a length of 2.
    if (!*more) return std::unexpected(cursor_.error(json::invalid_length_message(count_, expected_)));
    ++count_;
    return json::read_into(cursor_, out);
  }

  // Needed after the last next(), because this is where elements beyond the expected ones are
  // reported.
  json::Status end() { return cursor_.end_array(); }

 private:
  C& cursor_;
  std::string expected_;
  std::size_t count_ = 0;
};

// Turns a JSON object key back into a volume number. Only digits are accepted, so "", "-1" and
// "+1" fail as a wrong type, while a number too large for 32 bits fails as a wrong value. Leading
// zeros pass: "007" gives 7.
json::Result<std::uint32_t> parse_volume_key(std::string_view key) {
  if (key.empty() || key.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(json::Error{json::invalid_type_message(json::describe_string(key), "u32")});
  }
  std::uint64_t value = 0;
  for (char digit : key) {
    value = value * 10 + static_cast<std::uint64_t>(digit - '0');
    // Checked after each digit, so value is at most UINT32_MAX before the next multiplication and
    // cannot overflow 64 bits. "4294967296" is stopped at its last digit, where 429496729 * 10 + 6
    // exceeds the limit by one.
    if (value > UINT32_MAX) {
      return std::unexpected(json::Error{json::invalid_value_message(fmt::format("integer `{}`", key), "u32")});
    }
  }
  return static_cast<std::uint32_t>(value);
}

// ---- Readers, found by the record toolkit through argument-dependent lookup ----

}  // namespace

template <json::JsonCursor C>
json::Status read_json(C& cursor, SavedKeyspaceRecord& out) {
  TupleReader<C> tuple(cursor, 4);
  // JSON object keys are strings, so the volumes are read under text keys first and converted once
  // the whole array has been accepted.
  std::map<std::string, std::uint64_t> volumes;
  // Each step runs only if the one before it succeeded, so the first error is the one returned.
  // Elements go straight into out, which may be partly filled after a failure.
  json::Status status = tuple.begin();
  if (status) status = tuple.next(out.current_volume);
  if (status) status = tuple.next(out.usage_counter);
  if (status) status = tuple.next(volumes);
  if (status) status = tuple.next(out.distributed);
  if (status) status = tuple.end();
  if (!status) return status;
  out.volumes.clear();
  for (const auto& [key, bytes] : volumes) {
    auto volume = parse_volume_key(key);
    if (!volume) return std::unexpected(std::move(volume.error()));
    // Two keys can name one volume. Text order decides then: "07" comes before "7", so the bytes
    // given under "7" remain.
    out.volumes[*volume] = bytes;
  }
  return {};
}

template <json::JsonCursor C>
json::Status read_json(C& cursor, SavedSnapshotElement& out) {
  // ["orders",true] gives the keyspace "orders" with changed set.
  TupleReader<C> tuple(cursor, 2);
  json::Status status = tuple.begin();
  if (status) status = tuple.next(out.keyspace);
  if (status) status = tuple.next(out.changed);
  if (status) status = tuple.end();
  return status;
}

template <json::JsonCursor C>
json::Status read_json(C& cursor, SavedCacheCompression& out) {
  // [1024,true] gives a cache_size of 1024 with compression on.
  TupleReader<C> tuple(cursor, 2);
  json::Status status = tuple.begin();
  if (status) status = tuple.next(out.cache_size);
  if (status) status = tuple.next(out.compression);
  if (status) status = tuple.end();
  return status;
}

// ---- Writers, found by the compact writer through argument-dependent lookup ----

json::Status write_json(std::string& out, const SavedKeyspaceRecord& record) {
  // Keys are text, so they sort as text.
  std::map<std::string, std::uint64_t> volumes;
  // to_string adds no leading zeros, so different volumes get different keys and emplace drops
  // none.
  for (const auto& [volume, bytes] : record.volumes) volumes.emplace(std::to_string(volume), bytes);
  // The order must match the tuple.next calls of the reader. Current volume 2, usage counter 5,
  // volumes 1 and 2 with 100 and 40 bytes, not distributed, becomes [2,5,{"1":100,"2":40},false].
  out.push_back('[');
  json::write_u64(out, record.current_volume);
  out.push_back(',');
  json::write_u64(out, record.usage_counter);
  out.push_back(',');
  // A failure leaves an unfinished array in out; the document functions return the error and drop
  // the text.
  if (auto status = json::write_any(out, volumes); !status) return status;
  out.push_back(',');
  json::write_bool(out, record.distributed);
  out.push_back(']');
  return {};
}

json::Status write_json(std::string& out, const SavedSnapshotElement& element) {
  out.push_back('[');
  json::write_string(out, element.keyspace);
  out.push_back(',');
  json::write_bool(out, element.changed);
  out.push_back(']');
  return {};
}

json::Status write_json(std::string& out, const SavedCacheCompression& settings) {
  out.push_back('[');
  json::write_u64(out, settings.cache_size);
  out.push_back(',');
  json::write_bool(out, settings.compression);
  out.push_back(']');
  return {};
}

namespace {

// Writes one member "key":value, preceded by a comma unless it is the first.
template <typename T>
json::Status write_member(std::string& out, bool first, std::string_view key, const T& value) {
  if (!first) out.push_back(',');
  json::write_string(out, key);
  out.push_back(':');
  return json::write_any(out, value);
}

// Skips what has the wrong shape instead of failing. {"a":5,"b":{"k":1,"m":{}}} gives store "a"
// without keyspaces and store "b" with only the empty keyspace "m".
SavedSchemaTable lenient_schema_table(const nlohmann::json& section) {
  SavedSchemaTable table;
  if (!section.is_object()) return table;
  for (const auto& [store, keyspaces] : section.items()) {
    // Created before the shape check, so the store itself is kept whatever its value is; a
    // keyspace is created only after its check.
    auto& store_entry = table[store];
    if (!keyspaces.is_object()) continue;
    for (const auto& [keyspace, schemas] : keyspaces.items()) {
      if (!schemas.is_object()) continue;
      auto& keyspace_entry = store_entry[keyspace];
      for (const auto& [name, definition] : schemas.items()) keyspace_entry[name] = definition;
    }
  }
  return table;
}

}  // namespace

json::Result<std::string> write_inmemory_document(const InmemoryDocument& document) {
  std::string out = "{";
  // The order of these calls is the key order of the text; write_member does not sort. The first
  // member passes true so that no comma follows the opening brace.
  json::Status status = write_member(out, true, kRootInmemory, document.root_inmemory);
  if (status) status = write_member(out, false, kRootInmemorySchemas, document.root_inmemory_schemas);
  if (status) status = write_member(out, false, kSnapshot, document.snapshot);
  if (!status) return std::unexpected(std::move(status.error()));
  out.push_back('}');
  return out;
}

json::Result<std::string> write_persistent_document(const PersistentDocument& document) {
  std::string out = "{";
  // Params, schemas, structure is the ascending key order, so a new member has to be inserted at
  // its sorted place.
  json::Status status = write_member(out, true, kPersistentParams, document.system_root_persistent_params);
  if (status) status = write_member(out, false, kPersistentSchemas, document.system_root_persistent_schemas);
  if (status) status = write_member(out, false, kPersistentStructure, document.system_root_persistent_structure);
  if (!status) return std::unexpected(std::move(status.error()));
  out.push_back('}');
  return out;
}

json::Result<InmemoryDocument> read_inmemory_document(const nlohmann::json& value) {
  // The position in this list is the index handed to the lambda below, so the list and the switch
  // must change together. It differs from the order in which the members are written.
  static constexpr json::Field kFields[] = {{kRootInmemory}, {kSnapshot}, {kRootInmemorySchemas}};
  static constexpr json::RecordShape kShape{"struct SystemStructureInmemorySaved", kFields};
  InmemoryDocument document;
  json::ValueCursor cursor(value);
  auto status = json::read_record(cursor, kShape, [&](std::size_t field, json::ValueCursor& c) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(c, document.root_inmemory);
      case 1:
        return json::read_into(c, document.snapshot);
      default:
        return json::read_into(c, document.root_inmemory_schemas);
    }
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return document;
}

json::Result<PersistentDocument> read_persistent_document(const nlohmann::json& value) {
  // The schema section is optional, so a document without it is still accepted.
  static constexpr json::Field kFields[] = {
      {kPersistentStructure}, {kPersistentParams}, {kPersistentSchemas, /*required=*/false}};
  static constexpr json::RecordShape kShape{"struct SystemStructurePersistedSaved", kFields};
  PersistentDocument document;
  // Takes the section as raw JSON of whatever shape, which keeps the strict readers from rejecting
  // it. It stays null when the section is absent, and lenient_schema_table turns null into an
  // empty table.
  nlohmann::json schemas;
  json::ValueCursor cursor(value);
  auto status = json::read_record(cursor, kShape, [&](std::size_t field, json::ValueCursor& c) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(c, document.system_root_persistent_structure);
      case 1:
        return json::read_into(c, document.system_root_persistent_params);
      default:
        return json::read_into(c, schemas);
    }
  });
  if (!status) return std::unexpected(std::move(status.error()));
  // Converted only after the strict sections have been read, so an error in those is returned
  // first.
  document.system_root_persistent_schemas = lenient_schema_table(schemas);
  return document;
}

}  // namespace kestrova::system_structure::structure_file
