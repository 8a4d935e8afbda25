// How the embedder worker turns the tasks it took in one cycle into work per keyspace and key: each key
// once, with whether a remove was among its tasks. Neither the tasks' order nor their texts decide what
// the key gets: the worker reads the key's record when it applies the work. Pure functions over plain
// values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestrova_external_utils/keys/key.hpp"
#include "src/semantic/tasks/items.hpp"

namespace kestrova::semantic::worker {

struct KeyChange {
  Key key = 0;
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

// Groups the tasks by keyspace and key.
std::vector<KeyspaceWork> plan_live_cycle(const std::vector<tasks::AddTask>& adds,
                                          const std::vector<tasks::RemoveTask>& removes);

// Groups backfill tasks by keyspace and key.
std::vector<KeyspaceWork> plan_backfill_cycle(const std::vector<tasks::BackfillTask>& tasks);

}  // namespace kestrova::semantic::worker
