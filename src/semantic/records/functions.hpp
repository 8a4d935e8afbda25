// The data side the embedder worker and backfill look at: whether a record still exists and which text of
// it would be embedded now. Indexing work is checked against the records as they are when it is applied,
// not as they were when it was queued, so a late task never brings back a deleted record or an old text.
// Both roots are shared with the data commands. The functions may be called from any thread; persistent
// reads block, so callers on the runtime use the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kestrova_external_utils/keys/key.hpp"
#include "src/server/handles_fwd.hpp"

namespace kestrova::semantic::records {

struct DataRoots {
  std::shared_ptr<root_inmemory::RootInmemory> inmemory;
  std::shared_ptr<root_persistent::RootPersistent> persistent;
};

// Whether (store, keyspace) holds a record under `key`, looked up in the root of the keyspace's class. A
// persistent record counts as gone only when its volume or key is known to be missing: a keyspace that
// is not open or a failed read must never make a record's vector or keyword document look like a
// leftover to drop.
bool key_exists(const DataRoots& roots, const std::string& store, const std::string& keyspace, Key key,
                bool persistent);

// The record's text to embed now (its `field`, or the whole value); none when the record is gone,
// unreadable, or has no such text.
std::optional<std::string> current_text_in_data_store(const DataRoots& roots, const std::string& store,
                                                      const std::string& keyspace, Key key, bool persistent,
                                                      const std::optional<std::string>& field);

}  // namespace kestrova::semantic::records
