// IndexMending: brings the key registrations and index entries of persistent keyspaces back to their
// records after a stop that was not clean. A kill can fall between a record's write and the moment its
// index work reaches the index log, so a record stored then has no registration and no index entries,
// and a record deleted then keeps both. Each volume with trusted trees (and counters) has its data tree
// and its reverse tree walked side by side (both in record-key order) and the two differences mended: the
// first record gets a position from the volume's counters and its value, schema and timestamp entries,
// the second loses its registration and every index entry that ends with its key.
//
// The walk is made a stretch at a time, each stretch bounded in records and bytes, so the server listens
// and answers meanwhile (lookups from the indexes as they stand, as during any index backlog) and memory
// stays bounded. Records written meanwhile are harmless: their index work is queued, and registration and
// entries are idempotent and follow the record as it stands when they are applied.
//
// Called by the indexer alone, between its passes over the queues: a stretch must never run beside the
// global-keys processor, which hands out positions from the same counters.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "vask/ivec.hpp"

namespace kestrova::system_structure::persistent_structure {
class SystemStructurePersisted;
}

namespace kestrova::root_persistent {

class RootPersistent;

// Logged once the last volume is walked.
inline constexpr std::string_view kMendingDone = "The index registrations are checked against the records";

class IndexMending {
 public:
  // What one stretch reads at most: records (and registrations) walked, and bytes of records to file.
  struct Limits {
    std::size_t entries = 10000;
    std::size_t bytes = std::size_t{16} << 20;
  };

  // Every volume of every keyspace in `registry` that has counters (its trees are trusted). Both must
  // outlive the mending.
  IndexMending(RootPersistent& root, system_structure::persistent_structure::SystemStructurePersisted& registry,
               Limits limits);
  IndexMending(RootPersistent& root, system_structure::persistent_structure::SystemStructurePersisted& registry)
      : IndexMending(root, registry, Limits{}) {}
  IndexMending(const IndexMending&) = delete;
  IndexMending& operator=(const IndexMending&) = delete;
  ~IndexMending();

  // Mends the next stretch; false once every volume is walked (then nothing is done). An engine failure
  // ends its volume's walk, logged, and marks the volume for a rebuild at the next start.
  asio::awaitable<bool> step();
  // Every volume walked.
  bool done() const { return next_ >= volumes_.size(); }

 private:
  struct Volume {
    std::string store;
    std::string keyspace;
    std::uint32_t volume = 0;
    // The last record key walked; none before the first stretch.
    std::optional<vask::IVec> cursor;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
  };
  class Stretch;

  // The next stretch of the current volume; at least one is left.
  asio::awaitable<void> mend_stretch();
  // Ends the walk of the current volume, logging what it mended.
  void finish_volume();

  RootPersistent& root_;
  system_structure::persistent_structure::SystemStructurePersisted& registry_;
  const Limits limits_;
  std::vector<Volume> volumes_;
  std::size_t next_ = 0;
};

}  // namespace kestrova::root_persistent
