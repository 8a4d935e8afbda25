/*
 * Adapts the persistent root to the interface volume accounting calls. Both operations await the
 * root's method of the same name and pass its answer on unchanged.
 */
#include "src/tasks/counting/persistent_volumes.hpp"

#include <utility>

#include "src/root_persistent/structure.hpp"

namespace kestrova::tasks::counting {
namespace {

class RootVolumes final : public PersistentVolumes {
 public:
  explicit RootVolumes(std::shared_ptr<root_persistent::RootPersistent> root) : root_(std::move(root)) {}

  asio::awaitable<Result<void>> open_volume(std::string store, std::string keyspace, std::uint32_t volume) override {
    co_return co_await root_->open_volume(std::move(store), std::move(keyspace), volume);
  }

  asio::awaitable<bool> drop_volume_if_empty(std::string store, std::string keyspace, std::uint32_t volume) override {
    co_return co_await root_->drop_volume_if_empty(std::move(store), std::move(keyspace), volume);
  }

 private:
  std::shared_ptr<root_persistent::RootPersistent> root_;
};

}  // namespace

// The root must not be null: the adapter handed back is non-null either way, and its methods use
// the root without a test.
std::shared_ptr<PersistentVolumes> persistent_volumes_of(std::shared_ptr<root_persistent::RootPersistent> root) {
  return std::make_shared<RootVolumes>(std::move(root));
}

}  // namespace kestrova::tasks::counting
