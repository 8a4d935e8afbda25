/*
 * Holds the one lock that store creation and removal take for writing before they touch the
 * registries, and deletes the snapshot files of a store or keyspace.
 */
#include "src/raw_operations/root_ops/handles.hpp"
#include "src/root_inmemory/implementations/snapshot_impl.hpp"

namespace kestrova::raw_operations::root_ops {

runtime::AsyncRwLock& structure_changes() {
  static runtime::AsyncRwLock lock;
  return lock;
}

asio::awaitable<void> remove_snapshot_files(const AdministrationHandles& handles, const std::string& store,
                                            std::optional<std::string> keyspace) {
  // With no snapshot directory configured there is nothing to delete, so no path is built.
  if (handles.snapshot_directory.empty()) co_return;
  std::filesystem::path directory = handles.snapshot_directory;
  co_await root_inmemory::implementations::snapshot_impl::remove_snapshots(std::move(directory), store,
                                                                           std::move(keyspace));
}

}  // namespace kestrova::raw_operations::root_ops
