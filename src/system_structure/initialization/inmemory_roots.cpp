#include "src/system_structure/initialization/inmemory_roots.hpp"

#include <cstdint>
#include <vector>

#include "src/root_inmemory/structure.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/root_inmemory_timer/structure.hpp"

namespace kestrova::system_structure::initialization {

void initial_iteration_inmemory_roots(const structure_file::SavedStructureMap& structure,
                                      root_inmemory_timer::TimerInmemory& timer,
                                      root_inmemory_index::IndexInmemory& index, root_inmemory::RootInmemory& root) {
  for (const auto& [store, keyspaces] : structure) {
    if (keyspaces.empty()) {
      (void)root.add_new_store(store);  // a store the snapshots brought back stays as loaded
      timer.add_new_store(store);
      index.add_new_store(store);
      continue;
    }
    for (const auto& [keyspace, record] : keyspaces) {
      std::vector<std::uint32_t> volumes;
      volumes.reserve(record.volumes.size());
      for (const auto& [volume, usage] : record.volumes) volumes.push_back(volume);
      if (!root.add_new_store_and_keyspace(store, keyspace, volumes, false)) {
        // Loaded from the snapshots: a recorded volume that no file held (the current volume among them)
        // still needs its key map, or writes to it would find no volume.
        for (const std::uint32_t volume : volumes) (void)root.add_volume(store, keyspace, volume);
      }
      timer.add_new_store_and_keyspace(store, keyspace);
      index.add_new_store_and_keyspace(store, keyspace);
    }
  }
}

}  // namespace kestrova::system_structure::initialization
