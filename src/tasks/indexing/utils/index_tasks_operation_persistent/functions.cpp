#include "src/tasks/indexing/utils/index_tasks_operation_persistent/functions.hpp"

#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "src/tasks/indexing/utils/index_tasks_operation_persistent/tree_processors.hpp"

namespace kestrova::tasks::indexing::utils::index_tasks_operation_persistent {

namespace {

class IndexProcessors final : public PersistentIndexProcessors {
 public:
  IndexProcessors(std::shared_ptr<root_persistent::RootPersistent> root,
                  std::shared_ptr<system_structure::persistent_structure::SystemStructurePersisted> registry)
      : root_(std::move(root)), registry_(std::move(registry)) {}

  // The four run together in the indexer's task; each writes its own trees and kinds.
  asio::awaitable<void> process(IndexTasks& tasks, runtime::AsyncSemaphore& permits) override {
    using namespace asio::experimental::awaitable_operators;
    auto kv = process_index_operations_persistent(*root_, tasks, permits, floors_);
    auto schemas = process_schema_operations_persistent(*root_, tasks, permits, floors_);
    auto timestamps = process_timestamp_operations_persistent(*root_, tasks, permits, floors_);
    auto global_keys = process_global_keys_operations_persistent(*root_, *registry_, tasks, floors_);
    co_await (std::move(kv) && std::move(schemas) && std::move(timestamps) && std::move(global_keys));
  }

 private:
  std::shared_ptr<root_persistent::RootPersistent> root_;
  std::shared_ptr<system_structure::persistent_structure::SystemStructurePersisted> registry_;
  FailureFloors floors_{};
};

}  // namespace

std::shared_ptr<PersistentIndexProcessors> index_processors(
    std::shared_ptr<root_persistent::RootPersistent> root,
    std::shared_ptr<system_structure::persistent_structure::SystemStructurePersisted> registry) {
  return std::make_shared<IndexProcessors>(std::move(root), std::move(registry));
}

}  // namespace kestrova::tasks::indexing::utils::index_tasks_operation_persistent
