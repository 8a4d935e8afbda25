// The records both keyspace classes speak in: what a write hands a root, what an insert, update or removal
// did, and how a read or a listing shapes its result. Both roots and the data commands use them, so a
// command says the same thing to an in-memory and to a persistent keyspace. Plain data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/keys/key.hpp"
#include "src/keyspace_common/vocabulary.hpp"
#include "src/root_item/structure.hpp"
#include "src/value_types/index_value.hpp"

namespace kestrova::keyspace_common {

// Bytes a record counts for in volume accounting beyond its archive.
inline constexpr std::size_t kRecordOverhead = 40;

// A new record as a write hands it to the root.
struct InsertInput {
  SharedText store{};
  SharedText keyspace{};
  // The client's JSON text.
  std::string value{};
  // Decimal text of the key the client chose; none takes a new ordered key.
  std::optional<std::string> custom_key{};
  // Expiry second (Unix seconds) stored with the record.
  std::optional<std::uint32_t> expiry{};
  // The volume for a new ordered key (the bulk insert's choice); none takes the keyspace's current one.
  std::optional<std::uint32_t> volume{};
  // The request's schema name, stored with the record whether or not it is enforced.
  std::optional<std::string> schema{};
};

struct InsertOutcome {
  Key key = 0;
  // Parsed (without the fields that became timestamps) when the insert parsed the value, else the stored
  // text.
  value_types::IndexValue index_value = value_types::IndexValue::raw({});
  std::optional<root_item::TimestampMap> timestamps{};
  // Archive length plus kRecordOverhead.
  std::size_t size = 0;
  // The volume that holds the record, where volume accounting counts it.
  std::uint32_t volume = 0;
};

struct UpdateOutcome {
  Key key = 0;
  // Previous values of the members the update replaced; none when it replaced none.
  std::optional<value_types::IndexValue> old_values{};
  // The members of an object update that reached the record (a member refused because new fields are
  // not allowed is left out), without pointer and timestamp members; none for an update that is not an
  // object.
  std::optional<value_types::IndexValue> new_values{};
  // The record's expiry second before and after the update (0: none). Expiry registrations move from
  // the first to the second when they differ.
  std::uint32_t previous_expiry = 0;
  std::uint32_t expiry = 0;
  // Previous and new instants of the timestamp fields that changed; none when none changed.
  std::optional<root_item::TimestampMap> old_timestamps{};
  std::optional<root_item::TimestampMap> new_timestamps{};
  // A timestamp changed, a pointer was re-targeted, a value member was replaced or added, or a value that
  // is not an object replaced the record's value.
  bool changed = false;
  // Persistent records: the merge refused the update and the record is as it was.
  bool failed = false;
  // The record's volume, and its size for volume accounting (buffer size plus kRecordOverhead) before and
  // after the update; equal when nothing was written.
  std::uint32_t volume = 0;
  std::size_t previous_size = 0;
  std::size_t size = 0;
};

struct RemoveOutcome {
  Key key = 0;
  // The removed record's value text.
  value_types::IndexValue value = value_types::IndexValue::raw({});
  // Its expiry second, 0 when it had none.
  std::uint32_t expiry = 0;
  std::optional<root_item::TimestampMap> timestamps{};
  std::optional<std::string> schema{};
  std::uint32_t volume = 0;
  // Buffer size plus kRecordOverhead.
  std::size_t size = 0;
};

// What a record removal did. `removed` is the record taken out of its volume; it is present whenever the
// record is gone, also when a later step (unlinking its pointers) failed and `error` says so. Without
// `removed` nothing was taken out.
struct Removal {
  std::optional<RemoveOutcome> removed;
  std::optional<CustomError> error;
};

// How a read shapes a record's value.
struct ValueOptions {
  // Put each pointed record's value under its pointer's field name (one level deep).
  bool with_pointers = false;
  // Give each pointer's member "__keyspace__" and "__key__".
  bool pointers_metadata = false;
  // Wrap the value as {"__key__": key, "__value__": value}.
  bool key_included = false;
  bool any() const { return with_pointers || pointers_metadata || key_included; }
};

}  // namespace kestrova::keyspace_common
