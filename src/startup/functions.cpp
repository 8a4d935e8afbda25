#include "src/startup/functions.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>

#include <asio.hpp>

#include "kestrova_external_utils/configuration/shared.hpp"
#include "kestrova_external_utils/functions/environment.hpp"
#include "kestrova_external_utils/functions/fatal.hpp"
#include "kestrova_external_utils/functions/functions.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/credentials/shared.hpp"
#include "src/crud/expiry_follow_up.hpp"
#include "src/crud/pipeline_follow_up.hpp"
#include "src/flags/structure.hpp"
#include "src/governance/persist/functions.hpp"
#include "src/governance/resources/functions.hpp"
#include "src/governance/state/functions.hpp"
#include "src/monotonic_counter/monotonic_counter.hpp"
#include "src/root_inmemory/implementations/snapshot_impl.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/root_inmemory_timer/functions.hpp"
#include "src/root_inmemory_timer/structure.hpp"
#include "src/root_persistent/index_mending.hpp"
#include "src/root_persistent/index_rebuild.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/semantic/raw_ops/enrolment.hpp"
#include "src/semantic/state/startup.hpp"
#include "src/semantic/state/structure.hpp"
#include "src/semantic/worker/functions.hpp"
#include "src/server/listeners.hpp"
#include "src/server/stopping.hpp"
#include "src/signal_call_procedure/functions.hpp"
#include "src/startup/structure.hpp"
#include "src/system_structure/initialization/inmemory_roots.hpp"
#include "src/system_structure/initialization/persistent_roots.hpp"
#include "src/system_structure/inmemory_structure/structure.hpp"
#include "src/system_structure/persistent_structure/structure.hpp"
#include "src/system_structure/structure_file/file.hpp"
#include "src/tasks/counting/functions.hpp"
#include "src/tasks/counting/persistent_volumes.hpp"
#include "src/tasks/counting/structure.hpp"
#include "src/tasks/indexing/functions.hpp"
#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/indexing/utils/index_tasks_operation_persistent/functions.hpp"
#include "src/tasks/indexing/wal.hpp"
#include "src/tasks/sharding/structure.hpp"
#include "src/tasks/snapshotting/functions.hpp"
#include "src/tasks/snapshotting/loaded_work.hpp"
#include "src/tasks/timering/functions.hpp"
#include "src/tasks/timering/structure.hpp"
#include "src/tls_cert/environment.hpp"
#include "src/traits/memory_usage/functions.hpp"

namespace kestrova::startup {
namespace {

namespace g = static_values_global;

// How long the stop waits for client requests that were running when it began.
constexpr std::chrono::milliseconds kRequestsEndWait{1000};

[[noreturn]] void fatal(std::string message) { functions::exit_with(kTarget, {std::move(message), true}); }

asio::awaitable<void> load_settings(StartupHandles& handles) {
  handles.flags = co_await runtime::run_blocking(
      [] { return flags::Flags::initialize_flags(g::DEFAULT_SERVERS, g::DEFAULT_ALLOWED); });
  handles.configuration = co_await runtime::run_blocking(
      [&] { return configuration::initialize(handles.flags->servers_flag()); });
  handles.credentials = co_await credentials::initialize_credentials();
  // Governance takes the credentials' read lock for the owners' names; the two locks are never held together.
  const governance::persist::OwnerNamesSource owner_names = [shared = handles.credentials] {
    return credentials::owner_names(*shared);
  };
  co_await governance::persist::initialize(owner_names);
}

asio::awaitable<void> open_ordered_key_generator(StartupHandles& handles) {
  auto node_id = node_id_from_environment();
  if (!node_id) fatal(node_id.error());
  const std::filesystem::path directory =
      std::filesystem::path(g::DEFAULT_FILEPATH_SYSTEM_STRUCTURE_PERS()).parent_path() /
      monotonic_counter::kGeneratorDirectoryName;
  // The machine-id file is read, or created, at its first use, which is this one.
  handles.machine_id = co_await runtime::run_blocking([] { return g::MACHINE_ID(); });
  auto counter = co_await runtime::run_blocking(
      [&] { return monotonic_counter::MonotonicCounter::open(directory, *node_id, handles.machine_id); });
  if (!counter) fatal("cannot open durable ordered-key generator: " + counter.error().message);
  handles.monotonic_counter = std::move(*counter);
  LOG_INFO(kTarget, "Ordered-key generator v2 initialized node_id={}", handles.monotonic_counter->node_id());
}

// The bulk, timer and index pools, sized from the configuration.
asio::awaitable<void> create_permit_pools(StartupHandles& handles) {
  auto config = co_await handles.configuration->read();
  handles.bulk_operations_semaphore =
      std::make_shared<runtime::AsyncSemaphore>(config->default_bulk_operations_permits);
  handles.timer_operations_semaphore = make_work_pool(config->default_timer_operations_permits);
  handles.index_operations_semaphore = make_work_pool(config->default_index_operations_permits);
}

// The persistent registry from its structure file (an empty one saved on a first start) and every
// persistent keyspace it records opened. Its fatal conditions end start-up. `pending`: the volumes whose
// registrations the index log replays; `clean_stop`: whether the last stop was recorded as clean. Yields
// the rebuild of the global-keys trees found missing or marked, for the indexer to step through; null
// when there is none.
asio::awaitable<std::shared_ptr<root_persistent::IndexRebuild>> rebuild_persistent_data(
    StartupHandles& handles, root_persistent::PendingRegistrations pending, bool clean_stop) {
  std::filesystem::path directory = functions::get_path(g::DEFAULT_FILEPATH_PERSISTENT_DATA);
  std::string path = g::DEFAULT_FILEPATH_SYSTEM_STRUCTURE_PERS();
  auto roots = co_await system_structure::initialization::initialize_persistent_roots(
      std::move(directory), std::move(path), std::move(pending), clean_stop);
  handles.root_persistent = std::move(roots.root);
  handles.root_persistent_system = std::move(roots.registry);
  if (roots.rebuilding.empty()) co_return nullptr;
  co_return std::make_shared<root_persistent::IndexRebuild>(*handles.root_persistent, *handles.root_persistent_system,
                                                            std::move(roots.rebuilding));
}

// The index queues with the write-ahead log replayed into them (or, when the log cannot be opened, without
// one), the count and expiry queues, the empty sharding node sets, and the empty in-memory index, expiry
// registry and data root. Yields the volumes whose registrations the log replays, which the persistent
// keyspaces then need not rebuild.
asio::awaitable<root_persistent::PendingRegistrations> create_background_queues(StartupHandles& handles) {
  handles.index_tasks = std::make_shared<tasks::indexing::IndexTasks>();
  const std::string& directory = g::DEFAULT_FILEPATH_INDEX_WAL();
  auto wal = co_await runtime::run_blocking([&] { return tasks::indexing::IndexWal::open(directory); });
  root_persistent::PendingRegistrations pending;
  if (wal) {
    handles.index_tasks->wal = *wal;
    pending = co_await runtime::run_blocking([&] { return handles.index_tasks->recover_from_wal(**wal); });
  } else {
    LOG_ERROR(kTarget, "Failed to open index WAL at '{}': {} — running without WAL (index crash-safety degraded)",
              directory, wal.error().to_string());
  }
  handles.counting_tasks = std::make_shared<tasks::counting::CountingTasks>();
  handles.timer_tasks = std::make_shared<tasks::timering::TimerTasks>();
  handles.sharding_tasks = std::make_shared<tasks::sharding::ShardingNodesTasks>();
  handles.index_inmemory = std::make_shared<root_inmemory_index::IndexInmemory>();
  handles.timer_inmemory = std::make_shared<root_inmemory_timer::TimerInmemory>();
  // Empty until the in-memory data is rebuilt into it; the indexer checks its work against it from the start.
  handles.root_inmemory = std::make_shared<root_inmemory::RootInmemory>();
  co_return pending;
}

// The indexer and the timer-queue manager start before the in-memory data is loaded, so that the index and
// expiry work loading queues is applied as it comes.
// `rebuild` and then `mending`, when given, are stepped through by the indexer between its passes.
void spawn_queue_consumers(const asio::any_io_executor& executor, const StartupHandles& handles,
                           std::shared_ptr<root_persistent::IndexRebuild> rebuild,
                           std::shared_ptr<root_persistent::IndexMending> mending, JoinedTasks& joined) {
  namespace persistent = tasks::indexing::utils::index_tasks_operation_persistent;
  joined.add("indexer",
             runtime::spawn(executor, tasks::indexing::run_indexer(
                                          handles.index_inmemory, handles.root_inmemory,
                                          persistent::index_processors(handles.root_persistent,
                                                                       handles.root_persistent_system,
                                                                       persistent::parts_for_available_cpus(),
                                                                       std::move(mending), std::move(rebuild)),
                                          handles.index_tasks, handles.index_operations_semaphore, handles.flags)));
  joined.add("timer-queue manager",
             runtime::spawn(executor, tasks::timering::manage_timer_tasks(handles.timer_inmemory, handles.timer_tasks,
                                                                          handles.timer_operations_semaphore,
                                                                          handles.flags)));
}

// The in-memory registry likewise, then the memory check over the usage it records: the flag is set or
// cleared here, before any task that reads it runs. Yields the file's keyspace section for the rebuild.
asio::awaitable<system_structure::structure_file::SavedStructureMap> load_inmemory_structure(StartupHandles& handles) {
  using system_structure::inmemory_structure::SystemStructureInmemory;
  std::string path = g::DEFAULT_FILEPATH_SYSTEM_STRUCTURE_INMEM();
  auto loaded = co_await SystemStructureInmemory::initialize_system_structure(std::move(path));
  handles.root_inmemory_system = std::move(loaded.registry);

  // The registry holds exactly the usage the file records.
  const std::uint64_t recorded =
      co_await traits::memory_usage::total_usage(handles.root_inmemory_system->root_inmemory_current);
  if (recorded >= g::MAX_INMEMORY_DATA_SIZE()) {
    handles.flags->set_memory_overflow_risk(true);
    LOG_ERROR(kTarget, "Memory overflow risk on startup: total memory usage");
  } else {
    handles.flags->set_memory_overflow_risk(false);
  }
  co_return std::move(loaded.structure);
}

asio::awaitable<std::uint64_t> configured_snapshot_rate(configuration::SharedConfiguration& configuration) {
  auto config = co_await configuration.read();
  co_return config->snapshot_rate;
}

// The in-memory data, in the root the indexer already checks its work against: the snapshot files when
// snapshots are on (their index and expiry work goes to the queues, which the indexer and the timer-queue
// manager already drain), completed from the structure. A load that fails keeps what it read, if
// anything; the loader has logged why.
asio::awaitable<void> rebuild_inmemory_data(StartupHandles& handles,
                                            const system_structure::structure_file::SavedStructureMap& structure) {
  const std::uint64_t snapshot_rate = co_await configured_snapshot_rate(*handles.configuration);
  if (snapshot_rate != 0) {
    std::filesystem::path directory = g::DEFAULT_FILEPATH_SNAPSHOT_DATA();
    tasks::snapshotting::QueuedLoadedWork sink(*handles.index_tasks, *handles.timer_tasks);
    (void)co_await root_inmemory::implementations::snapshot_impl::load_from_disk(*handles.root_inmemory,
                                                                                  std::move(directory), sink);
  }
  system_structure::initialization::initial_iteration_inmemory_roots(structure, *handles.timer_inmemory,
                                                                      *handles.index_inmemory, *handles.root_inmemory);
}

// Every keyspace of both registries, with its kind.
std::vector<governance::resources::ListedKeyspace> registered_keyspaces(const StartupHandles& handles) {
  using governance::KeyspaceType;
  std::vector<governance::resources::ListedKeyspace> listed;
  const auto list = [&](const traits::keyspace_record::StructureMap& registry, KeyspaceType kind) {
    for (const auto& [store, keyspaces] : registry.snapshot()) {
      for (const auto& [keyspace, record] : keyspaces->snapshot()) {
        listed.push_back({store, keyspace, record->distributed ? KeyspaceType::Distributed : kind});
      }
    }
  };
  list(handles.root_inmemory_system->root_inmemory_current, KeyspaceType::Inmemory);
  list(handles.root_persistent_system->root_persistent_current, KeyspaceType::Persistent);
  return listed;
}

// Keyspaces made before governance kept ownership records get "superowner" as their owner.
asio::awaitable<void> register_legacy_keyspaces(const StartupHandles& handles) {
  auto registered = co_await governance::resources::register_legacy_resources(governance::state::GOVERNANCE(),
                                                                              registered_keyspaces(handles));
  if (!registered) LOG_ERROR(kTarget, "legacy governance resource registration failed: {}", registered.error());
}

tasks::snapshotting::SaveSnapshots save_snapshot_files(const StartupHandles& handles) {
  return [root = handles.root_inmemory, structure = handles.root_inmemory_system](std::string directory) {
    return root_inmemory::implementations::snapshot_impl::save_to_disk(*root, *structure, std::move(directory));
  };
}

void spawn_long_running_tasks(const asio::any_io_executor& executor, const StartupHandles& handles,
                              JoinedTasks& joined) {
  // Before the listeners, so that the first writes already find their tasks drained; after the in-memory
  // data is rebuilt, which the backfills resumed by its first cycle scan.
  if (auto* state = semantic::state::semantic_state()) {
    joined.add("embedder worker", runtime::spawn(executor, semantic::worker::run_embedder(
                                                               state, {handles.root_inmemory, handles.root_persistent},
                                                               handles.flags)));
  }
  // One follow-up for the data commands and the expiry sweep: an expired record is undone as a deleted one.
  auto follow_up = std::make_shared<crud::PipelineFollowUp>(handles);
  server::ServerArgsMainArgs main_args = handles;
  main_args.follow_up = follow_up;
  auto listeners = server::spawn_listeners(executor, handles.flags, handles.configuration, std::move(main_args));
  joined.add("main listener", std::move(listeners.main));
  joined.add("peer listener", std::move(listeners.peer));
  joined.add("subscription listener", std::move(listeners.subscription));
  root_inmemory_timer::SweepContext sweep;
  sweep.root = handles.root_inmemory;
  sweep.timer = handles.timer_inmemory;
  sweep.configuration = handles.configuration;
  sweep.permits = handles.timer_operations_semaphore;
  sweep.flags = handles.flags;
  sweep.structure = handles.root_inmemory_system;
  sweep.follow_up = std::make_shared<crud::QueuedExpiryFollowUp>(follow_up);
  joined.add("expiry sweep", runtime::spawn(executor, root_inmemory_timer::run_timer(std::move(sweep))));
  joined.add("volume accounting",
             runtime::spawn(executor, tasks::counting::run_counting(handles.counting_tasks, handles.root_inmemory_system,
                                                                    handles.root_inmemory, handles.root_persistent_system,
                                                                    tasks::counting::persistent_volumes_of(
                                                                        handles.root_persistent),
                                                                    handles.flags)));
  joined.add("snapshot loop",
             runtime::spawn(executor, tasks::snapshotting::make_snapshot(g::DEFAULT_FILEPATH_SNAPSHOT_DATA(),
                                                                         handles.configuration,
                                                                         save_snapshot_files(handles),
                                                                         handles.root_inmemory_system, handles.flags)));
  joined.add("reports client",
             runtime::spawn(executor, signal_call_procedure::call_signal_server(handles.flags, handles.machine_id)));
  // Registered last: a signal before this point has its default effect and ends the process at once.
  runtime::spawn(executor, shutdown_signal_listener(handles.flags));
}

// After a stop that was not clean, a record may have been written without its index work reaching the
// log: its keyspace's registrations and entries are then checked against the records, in the background.
std::shared_ptr<root_persistent::IndexMending> mending_after(bool clean_stop, const StartupHandles& handles) {
  if (clean_stop) return nullptr;
  auto mending =
      std::make_shared<root_persistent::IndexMending>(*handles.root_persistent, *handles.root_persistent_system);
  if (mending->done()) return nullptr;  // no persistent keyspace
  LOG_INFO(kTarget, "The last stop was not clean: the index registrations are checked against the records "
                    "in the background");
  return mending;
}

// The stop after every task has ended: the requests still running are waited out (a bounded while), the
// persistent databases made durable and closed, and the stop recorded as clean when nothing is left that
// the next start would have to check.
asio::awaitable<void> stop_persistent_data(const StartupHandles& handles,
                                           const std::shared_ptr<root_persistent::IndexMending>& mending) {
  const bool requests_ended = co_await server::requests_ended(kRequestsEndWait);
  // The indexer has ended, so the counters are those of the trees; close_all makes them durable.
  co_await handles.root_persistent->store_volume_counts(*handles.root_persistent_system);
  const bool closed = co_await handles.root_persistent->close_all();
  const auto& wal = handles.index_tasks->wal;
  // Every record and index entry applied so far is durable now: the log forgets the work behind them, so
  // the next start reads back only what is still queued (the backlog a stop leaves), not the work the
  // indexer applied in its last second, whose watermarks wait for the records' periodic sync.
  if (closed && wal) co_await tasks::indexing::record_progress(*wal, handles.index_tasks->applied_watermarks());
  if (!requests_ended || !closed || (mending && !mending->done()) || !wal) co_return;
  auto marked = co_await runtime::run_blocking([&] { return wal->mark_clean_stop(); });
  if (!marked) LOG_ERROR(kTarget, "clean stop not recorded: {}", marked.error().to_string());
}

}  // namespace

std::shared_ptr<runtime::AsyncSemaphore> make_work_pool(std::uint64_t configured) {
  return std::make_shared<runtime::AsyncSemaphore>(std::max<std::uint64_t>(configured, 1));
}

std::expected<std::optional<std::uint16_t>, std::string> node_id_from_environment() {
  const auto text = functions::env_text("KESTROVA_NODE_ID");
  if (!text) return std::optional<std::uint16_t>{};
  const auto value = functions::parse_unsigned_decimal(*text, 65535);
  if (!value) return std::unexpected(std::string("KESTROVA_NODE_ID must be a u16"));
  return std::optional<std::uint16_t>{static_cast<std::uint16_t>(*value)};
}

asio::awaitable<void> startup_sequence() {
  const auto executor = co_await asio::this_coro::executor;
  StartupHandles handles;
  JoinedTasks joined;

  LOG_INFO(kTarget, "Starting up");
  co_await load_settings(handles);
  co_await open_ordered_key_generator(handles);
  co_await credentials::create_superowner_from_environment(*handles.credentials);
  co_await tls_cert::initialize_from_environment(handles.configuration);
  co_await create_permit_pools(handles);
  // The index log is replayed first: what it registers again, the persistent keyspaces need not rebuild.
  auto pending_registrations = co_await create_background_queues(handles);
  // Only looked at here, so that a start refused on its persistent data leaves the mark (and every file) as
  // it was; the keyspaces then take the key counts the clean stop stored.
  const bool stopped_cleanly = co_await runtime::run_blocking(
      [] { return tasks::indexing::IndexWal::clean_stop_marked(g::DEFAULT_FILEPATH_INDEX_WAL()); });
  auto rebuild = co_await rebuild_persistent_data(handles, std::move(pending_registrations), stopped_cleanly);
  // Taken once start-up can no longer refuse the data it found, and before anything but the start-up
  // maintenance is written to it, so a kill from here on is never taken for a clean stop.
  const bool clean_stop = stopped_cleanly && co_await runtime::run_blocking(
      [] { return tasks::indexing::IndexWal::take_clean_stop(g::DEFAULT_FILEPATH_INDEX_WAL()); });
  auto mending = mending_after(clean_stop, handles);
  co_await semantic::state::start_semantic_state();
  raw_operations::root_ops::install_semantic_enrolment(
      semantic::raw_ops::semantic_enrolment(g::DEFAULT_FILEPATH_SEMANTIC_CONFIGS()));
  // The structure file is read before any background task runs: an unusable one ends the process.
  const auto inmemory_structure = co_await load_inmemory_structure(handles);
  spawn_queue_consumers(executor, handles, std::move(rebuild), mending, joined);
  co_await rebuild_inmemory_data(handles, inmemory_structure);
  co_await register_legacy_keyspaces(handles);
  spawn_long_running_tasks(executor, handles, joined);

  co_await joined.wait_all();
  // Every persistent database is made durable and closed before the process ends.
  co_await stop_persistent_data(handles, mending);
  LOG_INFO(kTarget, "Shutting down gracefully");
}

asio::awaitable<void> shutdown_signal_listener(std::shared_ptr<flags::Flags> flags) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  for (const auto& [number, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
    asio::error_code error;
    signals.add(number, error);
    if (error) {
      LOG_ERROR(kTarget, "Failed to bind {}: {}", name, error.message());
      co_return;
    }
  }
  int number = 0;
  try {
    number = co_await signals.async_wait(asio::use_awaitable);
  } catch (const asio::system_error&) {
    co_return;  // the runtime is going away
  }
  LOG_WARN(kTarget, "{}", number == SIGINT ? "Received SIGINT, shutting down..." : "Received SIGTERM, shutting down...");
  asio::error_code ignored;
  signals.clear(ignored);
  flags->stop();
}

}  // namespace kestrova::startup
