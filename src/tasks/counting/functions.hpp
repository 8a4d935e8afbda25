// run_counting: volume accounting, the one consumer of CountingTasks. Each cycle applies the queued usage
// changes to the structure registries (in-memory increases, persistent increases, each queue drained
// until empty, then the in-memory and persistent decreases that were queued when the cycle began, so that
// no decrease overtakes the increase it takes back), gives a full current volume a successor (its
// storage made before it becomes current, so writers never meet a volume without one), drops volumes
// that a decrease emptied once they hold nothing, keeps the memory-overflow-risk flag in step with the
// in-memory total, and saves the persistent structure file when a persistent change was applied. A cycle
// yields its worker between slices of changes, so a long drain never holds up the work sharing it. Cycles
// follow each other every 50 check periods; the wait is cut short at the next 10-period slice once the
// running flag is clear, and one more cycle then drains the queues before the task ends (two when the
// first leaves decreases behind).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/server/handles_fwd.hpp"

namespace kestrova::tasks::counting {

class CountingTasks;

// What volume accounting asks of the persistent root. Called by run_counting alone.
class PersistentVolumes {
 public:
  virtual ~PersistentVolumes() = default;
  // Opens (creating it) the volume's tree in the keyspace's data database and registers it. Success
  // without doing anything when the keyspace has no data database.
  virtual asio::awaitable<Result<void>> open_volume(std::string store, std::string keyspace,
                                                    std::uint32_t volume) = 0;
  // Drops the volume's tree when it exists and holds no entry, decided so that no write racing with it is
  // lost; true when it was dropped.
  virtual asio::awaitable<bool> drop_volume_if_empty(std::string store, std::string keyspace,
                                                     std::uint32_t volume) = 0;
};

struct CountingSettings {
  std::chrono::milliseconds check_rate{static_values_global::DEFAULT_CHECK_RATE};
  std::uint64_t inmemory_volume_size = static_values_global::VOLUME_INMEMORY_SIZE();
  std::uint64_t persistent_volume_size = static_values_global::VOLUME_PERSISTENT_SIZE;
  std::string persistent_structure_path = static_values_global::DEFAULT_FILEPATH_SYSTEM_STRUCTURE_PERS();
};

// `persistent_volumes` may be null while no persistent root serves volumes: nothing is then opened or
// dropped for persistent keyspaces, and their accounting goes on.
asio::awaitable<void> run_counting(std::shared_ptr<CountingTasks> tasks,
                                   std::shared_ptr<system_structure::inmemory_structure::SystemStructureInmemory>
                                       inmemory_structure,
                                   std::shared_ptr<root_inmemory::RootInmemory> root_inmemory,
                                   std::shared_ptr<system_structure::persistent_structure::SystemStructurePersisted>
                                       persistent_structure,
                                   std::shared_ptr<PersistentVolumes> persistent_volumes,
                                   std::shared_ptr<flags::Flags> flags, CountingSettings settings = {});

}  // namespace kestrova::tasks::counting
