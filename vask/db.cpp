/*
 * Opens a database and keeps an in-memory map of tree handles in step with the catalog stored in
 * the page cache. Starting brings up the context and the default tree, then fills the map from the
 * catalog. Opening a tree tries the map under the shared lock and turns to the catalog only under
 * the exclusive one. Dropping takes the name out of the map, then out of the catalog, marks the
 * root as dropped and frees the pages last.
 */
#include "vask/db.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "vask/config.hpp"
#include "vask/context.hpp"
#include "vask/fatal.hpp"
#include "vask/io_error.hpp"
#include "vask/log.hpp"
#include "vask/meta.hpp"
#include "vask/text.hpp"
#include "vask/tree_core.hpp"

namespace vask {
namespace {

constexpr std::string_view kTarget = "vask::db";

// The quoted, escaped form of a text; bytes that are not UTF-8 are shown as their byte list.
std::string quoted_name(const IVec& name) {
  const std::string_view raw(reinterpret_cast<const char*>(name.data()), name.size());
  return text::is_valid_utf8(raw) ? debug_quote(raw) : debug_quote(name.debug());
}

// Root first, down to the leftmost leaf.
Result<std::vector<PageId>> leftmost_path(const Tree& tree, PageId root, const ebr::Guard& guard) {
  std::vector<PageId> path{root};
  while (true) {
    auto viewed = TreeCore(tree).view_for_pid(path.back(), guard);
    if (!viewed) return make_unexpected(viewed.error());
    // A page without a view also ends the walk, and its id stays in the path. If root 7 is an
    // index whose first pointer is 4, and 4 is a leaf, the result is {7, 4}.
    if (!*viewed || (**viewed)->is_leaf()) return path;
    path.push_back((**viewed)->data.index().pointers.front());
  }
}

}  // namespace

struct Db::Tenants {
  std::shared_mutex lock;
  std::unordered_map<IVec, Tree, IVecHash, IVecEqual> trees;
};

Result<Db> Config::open() const {
  auto running = open_running();
  if (!running) return make_unexpected(running.error());
  return Db::start(std::move(*running));
}

namespace db {

Result<Db> open(std::filesystem::path path) { return Config().path(std::move(path)).open(); }

}  // namespace db

Result<Db> Db::start(RunningConfig config) {
  // Copied out first, because the settings are moved into the context on the next line.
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
  // Read after the default tree was opened, so the catalog already lists it and the loop enters it
  // with the others.
  auto catalog = context->pagecache().get_meta(guard);
  if (!catalog) return make_unexpected(catalog.error());
  for (const auto& [name, root] : (*catalog)->update->as_meta().inner) {
    if (!tenants->trees.emplace(name, Tree(name, *context, root)).second) {
      fatal(fmt::format("assertion failed: a tree named {} was entered twice", name.debug()));
    }
  }
  lock.unlock();
  return Db(std::make_shared<const Context>(std::move(*context)), std::move(*default_tree), std::move(tenants));
}

const RunningConfig& Db::config() const { return context_->config(); }

Result<Tree> Db::open_tree(std::span<const std::uint8_t> name) const {
  {
    std::shared_lock lock(tenants_->lock);
    if (const auto found = tenants_->trees.find(name); found != tenants_->trees.end()) return found->second;
  }
  const ebr::Guard guard;
  std::unique_lock lock(tenants_->lock);
  // Looked up again because another thread may have entered the name between the two locks;
  // without this, the insertion below would meet a duplicate and end in the fatal call.
  if (const auto found = tenants_->trees.find(name); found != tenants_->trees.end()) return found->second;
  auto tree = meta::open_tree(*context_, std::vector<std::uint8_t>(name.begin(), name.end()), guard);
  if (!tree) return make_unexpected(tree.error());
  if (!tenants_->trees.emplace(IVec(name), *tree).second) fatal("assertion failed: a tree was entered twice");
  return std::move(*tree);
}

Result<Tree> Db::open_tree(std::string_view name) const {
  return open_tree(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

Result<bool> Db::drop_tree(std::span<const std::uint8_t> name) const {
  if (compare_bytes(name, Bytes(reinterpret_cast<const std::uint8_t*>(kDefaultTreeName.data()),
                                kDefaultTreeName.size())) == 0) {
    return make_unexpected(Error::unsupported("cannot remove the core structures"));
  }
  VASK_TRACE(kTarget, "dropping tree {}", bytes_debug(name));

  // Held until the catalog entry is gone and the root is marked, so a concurrent open_tree of this
  // name waits and cannot pick up the old root.
  std::unique_lock lock(tenants_->lock);
  const auto found = tenants_->trees.find(name);
  if (found == tenants_->trees.end()) return false;
  // Moved out before the erase, since the handle is still needed to walk the tree and free its
  // pages.
  const Tree tree = std::move(found->second);
  tenants_->trees.erase(found);

  const ebr::Guard guard;
  auto root = context_->pagecache().meta_pid_for_name(name, guard);
  if (!root) return make_unexpected(root.error());
  auto path = leftmost_path(tree, *root, guard);
  if (!path) return make_unexpected(path.error());
  std::optional<PageId> expected = *root;
  while (true) {
    // The outer result reports a failed operation, the inner one a lost race, with the root found
    // instead as its error. If root 7 was hoisted to 12, the first try expects 7 and fails; the
    // second expects 12 and removes the entry.
    auto swapped = context_->pagecache().cas_root_in_meta(name, expected, std::nullopt, guard);
    if (!swapped) return make_unexpected(swapped.error());
    if (*swapped) break;
    expected = swapped->error();
  }
  if (expected && *expected != *root) {
    // A root hoist landed meanwhile: collect from the root actually removed, so no level is left behind.
    path = leftmost_path(tree, *expected, guard);
    if (!path) return make_unexpected(path.error());
  }
  tree.inner().root.store(kDroppedTreeRoot);
  lock.unlock();

  // Pages are freed after the unlock, so calls on other trees need not wait for it, while the
  // guard stays pinned throughout.
  if (auto collected = TreeCore(tree).gc_pages(std::move(*path)); !collected) return make_unexpected(collected.error());
  return true;
}

Result<bool> Db::drop_tree(std::string_view name) const {
  return drop_tree(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

std::string Db::debug() const {
  // Held while the trees are listed, so no tree enters or leaves the map during the loop.
  std::shared_lock lock(tenants_->lock);
  std::string out = "Db {\n";
  for (const auto& [name, tree] : tenants_->trees) {
    out += fmt::format("    Tree: {} contents: {}", quoted_name(name), tree.debug());
  }
  return out + "}";
}

std::vector<IVec> Db::tree_names() const {
  std::shared_lock lock(tenants_->lock);
  std::vector<IVec> names;
  names.reserve(tenants_->trees.size());
  for (const auto& entry : tenants_->trees) names.push_back(entry.first);
  return names;
}

}  // namespace vask
