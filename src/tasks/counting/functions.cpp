#include "src/tasks/counting/functions.hpp"

#include <functional>
#include <utility>
#include <vector>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/flags/structure.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "src/tasks/counting/structure.hpp"
#include "src/traits/memory_usage/functions.hpp"

namespace kestrova::tasks::counting {

namespace {

constexpr std::string_view kLogTarget = "kestrova_bin::tasks::counting::functions";

// Changes applied between two yields of the worker. A cycle drains every change queued since the last
// one, a few hundred thousand under a steady stream of inserts, and applying them takes hundreds of
// milliseconds in all: without yielding, the requests and the indexer turns that share the worker would
// wait for the whole of it. A slice takes well under a millisecond.
constexpr std::size_t kChangesPerSlice = 256;

using traits::keyspace_record::find_record;
using traits::keyspace_record::StructureMap;
namespace memory_usage = traits::memory_usage;

// One storage class as volume accounting sees it: its registry, its volume size, and how its volumes'
// data is made and dropped.
struct StorageClass {
  const StructureMap& registry;
  std::uint64_t volume_size;
  std::function<asio::awaitable<Result<void>>(std::string, std::string, std::uint32_t)> open_volume;
  std::function<asio::awaitable<bool>(std::string, std::string, std::uint32_t)> drop_volume_if_empty;
};

asio::awaitable<Result<void>> open_inmemory_volume(std::shared_ptr<root_inmemory::RootInmemory> root,
                                                   std::string store, std::string keyspace, std::uint32_t volume) {
  co_return root->add_volume(store, keyspace, volume);
}

asio::awaitable<bool> drop_inmemory_volume(std::shared_ptr<root_inmemory::RootInmemory> root, std::string store,
                                           std::string keyspace, std::uint32_t volume) {
  co_return root->remove_volume_if_empty(store, keyspace, volume);
}

asio::awaitable<Result<void>> open_persistent_volume(std::shared_ptr<PersistentVolumes> volumes, std::string store,
                                                     std::string keyspace, std::uint32_t volume) {
  if (!volumes) co_return Result<void>{};
  co_return co_await volumes->open_volume(std::move(store), std::move(keyspace), volume);
}

asio::awaitable<bool> drop_persistent_volume(std::shared_ptr<PersistentVolumes> volumes, std::string store,
                                             std::string keyspace, std::uint32_t volume) {
  if (!volumes) co_return false;
  co_return co_await volumes->drop_volume_if_empty(std::move(store), std::move(keyspace), volume);
}

// Volumes that a decrease emptied lose their data and their tracking, each only once it holds nothing:
// a volume whose count reached 0 while records remain keeps both.
asio::awaitable<void> drop_emptied(const StorageClass& storage, const std::string& store,
                                   const std::string& keyspace, const std::vector<std::uint32_t>& volumes) {
  for (const std::uint32_t volume : volumes) {
    const bool dropped = co_await storage.drop_volume_if_empty(store, keyspace, volume);
    if (!dropped) continue;
    (void)co_await memory_usage::remove_volume_tracking(storage.registry, store, keyspace, volume);
  }
}

// Applies one queued change; true when it was applied. A store or keyspace that is not registered (any
// more) drops the item silently; a failed change is logged.
asio::awaitable<bool> apply(const StorageClass& storage, const std::string& store, const std::string& keyspace,
                            memory_usage::UsageChangeRequest request) {
  if (!find_record(storage.registry, store, keyspace).record) co_return false;
  request.volume_size_limit = storage.volume_size;
  auto changed = co_await memory_usage::change_memory_usage(storage.registry, store, keyspace, std::move(request));
  if (!changed) {
    LOG_ERROR(kLogTarget, "{}", changed.error().stringify());
    co_return false;
  }
  co_await drop_emptied(storage, store, keyspace, changed->emptied_volumes);
  co_return true;
}

// Drains the increase queue; true when at least one change was applied.
asio::awaitable<bool> apply_increases(const StorageClass& storage, FifoQueue<CountIncreaseTask>& queue) {
  bool applied = false;
  for (std::size_t taken = 1; auto task = queue.pop(); ++taken) {
    if (taken % kChangesPerSlice == 0) co_await runtime::yield_to_queued();
    const std::string& store = *task->store;
    const std::string& keyspace = *task->keyspace;
    memory_usage::UsageChangeRequest request{
        .increase = task->size, .custom_key = task->custom_key, .target_volume = task->volume};
    request.open_volume = [&storage, store, keyspace](std::uint32_t volume) {
      return storage.open_volume(store, keyspace, volume);
    };
    const bool done = co_await apply(storage, store, keyspace, std::move(request));
    applied = applied || done;
  }
  co_return applied;
}

// Applies the oldest `count` decreases of the queue; true when at least one change was applied.
asio::awaitable<bool> apply_decreases(const StorageClass& storage, FifoQueue<CountDecreaseTask>& queue,
                                      std::size_t count) {
  bool applied = false;
  for (std::size_t taken = 1; taken <= count; ++taken) {
    if (taken % kChangesPerSlice == 0) co_await runtime::yield_to_queued();
    auto task = queue.pop();
    if (!task) break;
    memory_usage::UsageChangeRequest request{.decrease = std::move(task->sizes)};
    const bool done = co_await apply(storage, *task->store, *task->keyspace, std::move(request));
    applied = applied || done;
  }
  co_return applied;
}

// The flag follows the total of every in-memory keyspace: increases may raise it, decreases may lower it.
asio::awaitable<void> update_overflow_risk(const StructureMap& registry, flags::Flags& flags, bool after_increase) {
  const std::uint64_t total = co_await memory_usage::total_usage(registry);
  const bool at_risk = total >= static_values_global::MAX_INMEMORY_DATA_SIZE();
  if (at_risk == after_increase) flags.set_memory_overflow_risk(at_risk);
}

}  // namespace

asio::awaitable<void> run_counting(std::shared_ptr<CountingTasks> tasks,
                                   std::shared_ptr<system_structure::inmemory_structure::SystemStructureInmemory>
                                       inmemory_structure,
                                   std::shared_ptr<root_inmemory::RootInmemory> root_inmemory,
                                   std::shared_ptr<system_structure::persistent_structure::SystemStructurePersisted>
                                       persistent_structure,
                                   std::shared_ptr<PersistentVolumes> persistent_volumes,
                                   std::shared_ptr<flags::Flags> flags, CountingSettings settings) {
  const StorageClass inmemory{
      .registry = inmemory_structure->root_inmemory_current,
      .volume_size = settings.inmemory_volume_size,
      .open_volume = [root_inmemory](std::string store, std::string keyspace,
                                     std::uint32_t volume) {
        return open_inmemory_volume(root_inmemory, std::move(store), std::move(keyspace), volume);
      },
      .drop_volume_if_empty = [root_inmemory](std::string store, std::string keyspace, std::uint32_t volume) {
        return drop_inmemory_volume(root_inmemory, std::move(store), std::move(keyspace), volume);
      },
  };
  const StorageClass persistent{
      .registry = persistent_structure->root_persistent_current,
      .volume_size = settings.persistent_volume_size,
      .open_volume = [persistent_volumes](std::string store, std::string keyspace, std::uint32_t volume) {
        return open_persistent_volume(persistent_volumes, std::move(store), std::move(keyspace), volume);
      },
      .drop_volume_if_empty = [persistent_volumes](std::string store, std::string keyspace, std::uint32_t volume) {
        return drop_persistent_volume(persistent_volumes, std::move(store), std::move(keyspace), volume);
      },
  };

  for (bool last_cycle = false;;) {
    // A write queues its record's bytes before it answers, so the delete or update that takes them back is,
    // as a rule, queued after them. Only the decreases queued before this cycle drains
    // the increases are applied in it: a decrease queued while the increases are drained (a record stored
    // and removed meanwhile) waits for the next cycle, with its increase, instead of taking off bytes not
    // counted yet.
    const std::size_t inmemory_decreases = tasks->task_decrease_inmemory.size();
    const std::size_t persistent_decreases = tasks->task_decrease_persistent.size();
    const bool inmemory_grew = co_await apply_increases(inmemory, tasks->task_increase_inmemory);
    if (inmemory_grew) co_await update_overflow_risk(inmemory.registry, *flags, true);
    const bool persistent_grew = co_await apply_increases(persistent, tasks->task_increase_persistent);
    const bool inmemory_shrank =
        co_await apply_decreases(inmemory, tasks->task_decrease_inmemory, inmemory_decreases);
    if (inmemory_shrank) co_await update_overflow_risk(inmemory.registry, *flags, false);
    const bool persistent_shrank =
        co_await apply_decreases(persistent, tasks->task_decrease_persistent, persistent_decreases);

    if (persistent_grew || persistent_shrank) {
      std::string path = settings.persistent_structure_path;
      auto saved = co_await persistent_structure->save_to_file(std::move(path));
      if (!saved) LOG_ERROR(kLogTarget, "{}", saved.error().stringify());
    }
    if (!flags->global_flag()) {
      // Stopping: the decreases left for the next cycle get it, once, and then the task ends.
      const bool decreases_left = !tasks->task_decrease_inmemory.empty() || !tasks->task_decrease_persistent.empty();
      if (last_cycle || !decreases_left) co_return;
      last_cycle = true;
      continue;
    }
    co_await flags->wait_while_running(50 * settings.check_rate);
  }
}

}  // namespace kestrova::tasks::counting
