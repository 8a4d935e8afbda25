#include "vask/db.hpp"

#include <mutex>

#include <fmt/format.h>

#include "vask/fatal.hpp"
#include "vask/meta.hpp"

namespace vask {

Result<Db> Config::open() const {
  auto running = open_running();
  if (!running) return make_unexpected(running.error());
  return Db::start_inner(std::move(*running));
}

namespace db {

Result<Db> open(std::filesystem::path path) { return Config().path(std::move(path)).open(); }

}  // namespace db

Result<Db> Db::start_inner(RunningConfig config) {
  const std::optional<std::uint64_t> period = config->flush_every_ms;
  auto context = Context::start(std::move(config));
  if (!context) return make_unexpected(context.error());
  if (period) context->start_flusher("log flusher", *period);

  const ebr::Guard guard;
  const std::vector<std::uint8_t> default_name(kDefaultTreeName.begin(), kDefaultTreeName.end());
  auto default_tree = meta::open_tree(*context, default_name, guard);
  if (!default_tree) return make_unexpected(default_tree.error());

  auto tenants = std::make_shared<Tenants>();
  std::unique_lock lock(tenants->lock);
  auto catalog = context->pagecache().get_meta(guard);
  if (!catalog) return make_unexpected(catalog.error());
  for (const auto& [name, root] : (*catalog)->update->as_meta().inner) {
    if (!tenants->trees.emplace(name, Tree(name, *context, root)).second) {
      fatal(fmt::format("assertion failed: a tree named {} was entered twice", name.debug()));
    }
  }
  lock.unlock();
  return Db(std::move(*context), std::move(*default_tree), std::move(tenants));
}

Result<Tree> Db::open_tree(std::span<const std::uint8_t> name) const {
  {
    std::shared_lock lock(tenants_->lock);
    if (const auto found = tenants_->trees.find(name); found != tenants_->trees.end()) return found->second;
  }
  const ebr::Guard guard;
  std::unique_lock lock(tenants_->lock);
  if (const auto found = tenants_->trees.find(name); found != tenants_->trees.end()) return found->second;
  auto tree = meta::open_tree(context_, std::vector<std::uint8_t>(name.begin(), name.end()), guard);
  if (!tree) return make_unexpected(tree.error());
  if (!tenants_->trees.emplace(IVec(name), *tree).second) fatal("assertion failed: a tree was entered twice");
  return std::move(*tree);
}

Result<Tree> Db::open_tree(std::string_view name) const {
  return open_tree(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

std::vector<IVec> Db::tree_names() const {
  std::shared_lock lock(tenants_->lock);
  std::vector<IVec> names;
  names.reserve(tenants_->trees.size());
  for (const auto& entry : tenants_->trees) names.push_back(entry.first);
  return names;
}

}  // namespace vask
