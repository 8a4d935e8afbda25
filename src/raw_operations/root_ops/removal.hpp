// Removal: what a store or keyspace removal has changed so far (persistent keyspaces closed and their
// directories moved aside, entries taken out of either registry), so that a removal that cannot complete puts everything back. Used by one command's
// task at a time.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/raw_operations/root_ops/handles.hpp"

namespace kestrova::raw_operations::root_ops {

// `InmemoryTaken` and `PersistentTaken` are what the registries' removals yield for a store or a keyspace.
template <typename InmemoryTaken, typename PersistentTaken>
struct Removal {
  AdministrationHandles& handles;
  std::string name;  // for the log: "store" or "store/keyspace"
  std::optional<root_persistent::DetachedKeyspaces> directories;
  std::optional<InmemoryTaken> inmemory;
  std::optional<PersistentTaken> persistent;

  // Puts back everything taken, last taken first, and yields `reply`. An entry put back whose file cannot
  // be saved is logged: it is in memory again, and the next save of that file writes it.
  asio::awaitable<std::string> abandon(std::string reply) {
    if (persistent) {
      auto restored = co_await handles.server.root_persistent_system->restore(std::move(*persistent),
                                                                              handles.persistent_structure_file);
      if (!restored) LOG_ERROR(kLogTarget, "{} put back but not saved: {}", name, restored.error());
    }
    if (inmemory) {
      auto restored = co_await handles.server.root_inmemory_system->restore(
          std::move(*inmemory), *handles.server.configuration, handles.inmemory_structure_file);
      if (!restored) LOG_ERROR(kLogTarget, "{} put back but not saved: {}", name, restored.error());
    }
    if (directories) co_await directories->restore();
    co_return reply;
  }
};

}  // namespace kestrova::raw_operations::root_ops
