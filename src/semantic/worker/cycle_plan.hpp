// How the embedder worker turns the live tasks it took in one cycle into work per keyspace and key. A key's
// tasks are folded in sequence order, whichever queue they came from, so a delete followed by a new write of
// the same key in one cycle ends with the new text indexed, and a write followed by a delete ends with the
// key removed. Pure functions over plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_external_utils/keys/key.hpp"
#include "src/semantic/tasks/items.hpp"

namespace kestrova::semantic::worker {

// What a key's tasks of this cycle ask for, in sequence order.
struct KeyChange {
  Key key = 0;
  // The text of the key's last add, to embed and to keep in the keyword index.
  std::optional<std::string> text;
  // A remove came after the last add (or there was no add): the vector goes, and the keyword document
  // too when the record is gone by the time the work is applied.
  bool removed_last = false;
  // Any remove among the key's tasks.
  bool had_remove = false;
};

struct KeyspaceWork {
  tasks::SharedText store;
  tasks::SharedText keyspace;
  // One entry per key, in the order the keys first appeared.
  std::vector<KeyChange> keys;
  // Add tasks among them (for the report of a keyspace without configuration).
  std::size_t adds = 0;
};

// Groups the tasks by keyspace and folds each key's tasks in sequence order.
std::vector<KeyspaceWork> plan_live_cycle(std::vector<tasks::AddTask> adds,
                                          const std::vector<tasks::RemoveTask>& removes);

// Groups backfill tasks by keyspace; a key queued twice keeps its last text.
std::vector<KeyspaceWork> plan_backfill_cycle(std::vector<tasks::BackfillTask> tasks);

}  // namespace kestrova::semantic::worker
