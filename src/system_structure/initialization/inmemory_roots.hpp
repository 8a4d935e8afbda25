// The start-up rebuild of the in-memory roots: from the in-memory structure file's keyspace section, and
// from what the snapshot files brought back, the data root with its stores, keyspaces and volumes, and the
// matching store and keyspace entries of the expiry registry and the in-memory indexes. Runs once, on the
// start-up task, while the indexer and the timer-queue manager may already apply the snapshot load's work
// (every addition here only creates what is missing, so the order in which both sides reach an entry does
// not matter).
#pragma once

#include "src/server/handles_fwd.hpp"
#include "src/system_structure/structure_file/format.hpp"

namespace kestrova::system_structure::initialization {

// Completes the root to serve from (holding what the snapshot files brought back, or nothing) with every
// store and keyspace the structure records, each keyspace with an empty key map for every recorded volume
// it lacks. Loaded volumes and records stay exactly as loaded. Every recorded store and keyspace gets its
// expiry and index entries (existing ones stay).
void initial_iteration_inmemory_roots(const structure_file::SavedStructureMap& structure,
                                      root_inmemory_timer::TimerInmemory& timer,
                                      root_inmemory_index::IndexInmemory& index, root_inmemory::RootInmemory& root);

}  // namespace kestrova::system_structure::initialization
