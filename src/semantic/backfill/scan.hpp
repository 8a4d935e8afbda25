// The scan of a backfill: walks one keyspace's records and yields the text to embed of each, a chunk at a
// time, so that memory stays bounded however large the keyspace is. An in-memory keyspace is walked over a
// snapshot of its keys taken at the first chunk (records written later are covered by their own live
// tasks; records deleted meanwhile are skipped and not counted); a persistent one over its volume trees
// as they are at the first chunk, each in key order.
// One scan serves one caller; its members block (run them on the blocking pool).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_external_utils/keys/key.hpp"
#include "src/semantic/records/functions.hpp"

namespace kestrova::semantic::backfill {

using ScanItem = std::pair<Key, std::string>;

class KeyspaceScan {
 public:
  virtual ~KeyspaceScan() = default;
  // Up to `limit` items not yielded yet; empty only once the keyspace is walked to its end.
  virtual std::vector<ScanItem> next(std::size_t limit) = 0;
  // Records read so far, those without text included.
  std::size_t scanned() const { return scanned_; }

 protected:
  std::size_t scanned_ = 0;
};

// The scan of the keyspace's class; a store or keyspace that does not exist yields nothing.
std::unique_ptr<KeyspaceScan> scan_keyspace(const records::DataRoots& roots, std::string store, std::string keyspace,
                                            bool persistent, std::optional<std::string> field);

}  // namespace kestrova::semantic::backfill
