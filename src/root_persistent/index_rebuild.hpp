// IndexRebuild: fills the global-keys trees of the volumes start-up found without them (and without
// registrations waiting in the index log) or marked for a rebuild. Start-up only prepares such a volume
// (root_persistent::RootPersistent::sync_index_metadata): its marker set, both trees emptied and
// registered, its counters at (0, 0). The records are then numbered here, in the background, a stretch
// at a time, so the server listens and answers meanwhile and memory stays bounded whatever the volume
// holds. Lookups are unaffected (they read the value, schema and timestamp indexes, which a rebuild does
// not touch); the volume's index count grows with the rebuild until it reaches its records.
//
// Records written and deleted meanwhile are registered and unregistered by the global-keys processor as
// usual, from the same counters: a stretch skips every key already registered, so each record gets one
// position. Without writes meanwhile the records are numbered 1 to n in ascending key order. The marker is
// removed once a volume's trees are whole and flushed; a stop (clean or not) before then leaves it, and the
// next start prepares the volume again.
//
// Called by the indexer alone, between its passes over the queues: a stretch must never run beside the
// global-keys processor, which hands out positions from the same counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "src/root_persistent/pending_registrations.hpp"
#include "vask/ivec.hpp"

namespace kestrova::system_structure::persistent_structure {
class SystemStructurePersisted;
}

namespace kestrova::root_persistent {

class RootPersistent;

class IndexRebuild {
 public:
  // What one stretch reads at most: records walked.
  struct Limits {
    std::size_t entries = 10000;
  };

  // The volumes `sync_index_metadata` prepared. `root` and `registry` must outlive the rebuild.
  IndexRebuild(RootPersistent& root, system_structure::persistent_structure::SystemStructurePersisted& registry,
               std::vector<VolumeName> volumes, Limits limits);
  IndexRebuild(RootPersistent& root, system_structure::persistent_structure::SystemStructurePersisted& registry,
               std::vector<VolumeName> volumes)
      : IndexRebuild(root, registry, std::move(volumes), Limits{}) {}
  IndexRebuild(const IndexRebuild&) = delete;
  IndexRebuild& operator=(const IndexRebuild&) = delete;
  ~IndexRebuild();

  // Numbers the next stretch; false once every volume is rebuilt (then nothing is done). An engine failure
  // ends its volume's rebuild, logged: the volume loses its counters and stays marked for the next start.
  asio::awaitable<bool> step();
  bool done() const { return next_ >= volumes_.size(); }

 private:
  struct Volume {
    VolumeName name;
    // The last record key walked; none before the first stretch.
    std::optional<vask::IVec> cursor;
    std::uint64_t numbered = 0;
  };

  asio::awaitable<void> rebuild_stretch();

  RootPersistent& root_;
  system_structure::persistent_structure::SystemStructurePersisted& registry_;
  const Limits limits_;
  std::vector<Volume> volumes_;
  std::size_t next_ = 0;
};

}  // namespace kestrova::root_persistent
