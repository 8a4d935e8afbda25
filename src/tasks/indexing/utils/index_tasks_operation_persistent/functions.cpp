/*
 * Ties the index processors of persistent keyspaces into one object that the indexer drives
 * through an interface. A pass starts four coroutines over the same task queues and ends when all
 * of them have finished; they share the database root and a record of failed writes that outlives
 * the pass. Between passes the same object flushes the record databases and advances repair work
 * one step per call, rebuild before mending.
 */
#include "src/tasks/indexing/utils/index_tasks_operation_persistent/functions.hpp"

#include <algorithm>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "kestrova_external_utils/functions/cpus.hpp"
#include "src/root_persistent/index_mending.hpp"
#include "src/root_persistent/index_rebuild.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/tasks/indexing/utils/index_tasks_operation_persistent/tree_processors.hpp"

namespace kestrova::tasks::indexing::utils::index_tasks_operation_persistent {

namespace {

class IndexProcessors final : public PersistentIndexProcessors {
 public:
  IndexProcessors(std::shared_ptr<root_persistent::RootPersistent> root,
                  std::shared_ptr<system_structure::persistent_structure::SystemStructurePersisted> registry,
                  std::size_t most_parts, std::shared_ptr<root_persistent::IndexMending> mending,
                  std::shared_ptr<root_persistent::IndexRebuild> rebuild)
      : root_(std::move(root)),
        registry_(std::move(registry)),
        most_parts_(std::max<std::size_t>(most_parts, 1)),
        mending_(std::move(mending)),
        rebuild_(std::move(rebuild)) {}

  // The four run together in the indexer's task; each writes its own trees and kinds.
  asio::awaitable<void> process(IndexTasks& tasks, runtime::AsyncSemaphore& permits) override {
    using namespace asio::experimental::awaitable_operators;
    // Calling these only creates the coroutines; none runs before the co_await below. They keep
    // references to the queues, the permits and this object's members, so all of those must
    // outlive the pass.
    auto kv = process_index_operations_persistent(*root_, tasks, permits, floors_, most_parts_);
    auto schemas = process_schema_operations_persistent(*root_, tasks, permits, floors_, most_parts_);
    auto timestamps = process_timestamp_operations_persistent(*root_, tasks, permits, floors_, most_parts_);
    // Takes neither permits nor a part count: this work is not split.
    auto global_keys = process_global_keys_operations_persistent(*root_, *registry_, tasks, floors_);
    co_await (std::move(kv) && std::move(schemas) && std::move(timestamps) && std::move(global_keys));
  }

  asio::awaitable<bool> sync_records() override { co_return (co_await root_->flush_data_databases()).has_value(); }

  // The rebuild first: a check of a volume whose trees are still being filled would take every record not
  // numbered yet for one that lost its index work, and file its entries again.
  asio::awaitable<bool> mend() override {
    // The step that completes the rebuild still returns true, so mending begins with the next call
    // at the earliest.
    if (rebuild_ && !rebuild_->done()) {
      co_await rebuild_->step();
      co_return true;
    }
    if (!mending_) co_return false;
    co_return co_await mending_->step();
  }

 private:
  std::shared_ptr<root_persistent::RootPersistent> root_;
  std::shared_ptr<system_structure::persistent_structure::SystemStructurePersisted> registry_;
  const std::size_t most_parts_;
  const std::shared_ptr<root_persistent::IndexMending> mending_;
  const std::shared_ptr<root_persistent::IndexRebuild> rebuild_;
  // Kept across passes: if the write of number 7 fails, a later pass that pops 9 must still find
  // that failure here, or it would raise the watermark past 7.
  FailureFloors floors_{};
};

}  // namespace

std::size_t parts_for_available_cpus() {
  // Integer division gives 0 for one CPU, which the clamp lifts to 1; 6 CPUs give 3, and 16 give
  // 8, cut to 4.
  return std::clamp<std::size_t>(functions::available_cpus() / 2, 1, 4);
}

// `root` and `registry` must not be null, since a pass dereferences both unchecked; a `most_parts`
// of 0 counts as 1.
std::shared_ptr<PersistentIndexProcessors> index_processors(
    std::shared_ptr<root_persistent::RootPersistent> root,
    std::shared_ptr<system_structure::persistent_structure::SystemStructurePersisted> registry,
    std::size_t most_parts, std::shared_ptr<root_persistent::IndexMending> mending,
    std::shared_ptr<root_persistent::IndexRebuild> rebuild) {
  return std::make_shared<IndexProcessors>(std::move(root), std::move(registry), most_parts, std::move(mending),
                                           std::move(rebuild));
}

}  // namespace kestrova::tasks::indexing::utils::index_tasks_operation_persistent
