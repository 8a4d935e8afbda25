// The start-up migration that rebuilds the value index of persistent keyspaces ("__kv__", entries laid out
// by root_persistent/kv_entries.hpp) once per keyspace. migrate_all is called by the start-up sequence
// alone (blocking).
#pragma once

#include <cstddef>
#include <string>

#include "kestrova_external_utils/errors/custom_error.hpp"

namespace kestrova::root_persistent {
class RootPersistent;
}

namespace kestrova::migrations::persistent_index {

// For every keyspace whose index database lacks the current format marker: empties "__kv__", rebuilds
// it from the keyspace's records and sets the marker. Records whose value is not a JSON object (JSON or
// not) give no entries, and a record's timestamp fields give none either. The number of keyspaces
// migrated, or "Internal system error" (engine failures, logged) or "Value parsing error" (a record that
// cannot be decoded).
Result<std::size_t> migrate_all(const root_persistent::RootPersistent& root);

// Sets the current format marker of a keyspace just created: its "__kv__" is written in the current
// format from its first entry, so no later start has anything to migrate (a rebuild from every record
// would hold a start of a large keyspace for minutes). "Internal system error" (logged) when the marker
// cannot be set and flushed, or the keyspace has no index database; the next start then migrates it.
// Blocking.
Result<void> mark_current(const root_persistent::RootPersistent& root, const std::string& store,
                          const std::string& keyspace);

}  // namespace kestrova::migrations::persistent_index
