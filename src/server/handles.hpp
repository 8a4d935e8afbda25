// ServerArgsMainArgs: the long-lived handles of the server, one record built once at start-up and read by
// every listener, command and background task that needs them. Commands take it by const reference and
// reach each handle through it; the handles themselves are shared pointers, so a task that must outlive
// the record copies the pointer it keeps. Built on one task; afterwards only read, from any thread.
#pragma once

#include <memory>

#include "kestrova_external_utils/configuration/shared.hpp"
#include "src/server/handles_fwd.hpp"

namespace kestrova::server {

// The shared handles that the main listener's requests are processed with. Every member starts empty, so
// a test names only the handles it uses.
struct ServerArgsMainArgs {
  std::shared_ptr<credentials::SharedCredentials> credentials{};
  std::shared_ptr<configuration::SharedConfiguration> configuration{};
  std::shared_ptr<monotonic_counter::MonotonicCounter> monotonic_counter{};
  // The bulk permit pool: one permit per bulk data command running.
  std::shared_ptr<runtime::AsyncSemaphore> bulk_operations_semaphore{};
  // The two structure registries read at start-up: which stores and keyspaces exist.
  std::shared_ptr<system_structure::inmemory_structure::SystemStructureInmemory> root_inmemory_system{};
  std::shared_ptr<system_structure::persistent_structure::SystemStructurePersisted> root_persistent_system{};
  // The persistent keyspaces: their databases, records and indexes.
  std::shared_ptr<root_persistent::RootPersistent> root_persistent{};
  // The in-memory keyspaces: records, expiry registry and indexes.
  std::shared_ptr<root_inmemory::RootInmemory> root_inmemory{};
  std::shared_ptr<root_inmemory_timer::TimerInmemory> timer_inmemory{};
  std::shared_ptr<root_inmemory_index::IndexInmemory> index_inmemory{};
  // What the data commands hand on to the background tasks once records are stored or removed.
  std::shared_ptr<crud::FollowUp> follow_up{};
  // The background work queues, whose depths the status command reports.
  std::shared_ptr<tasks::indexing::IndexTasks> index_tasks{};
  std::shared_ptr<tasks::timering::TimerTasks> timer_tasks{};
  std::shared_ptr<tasks::counting::CountingTasks> counting_tasks{};
  // The node sets of the sharding commands.
  std::shared_ptr<tasks::sharding::ShardingNodesTasks> sharding_tasks{};
};

}  // namespace kestrova::server
