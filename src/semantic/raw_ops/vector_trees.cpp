/*
 * Finds and empties stored-vector trees through the persistent root's index maps, where a tree
 * that is not registered is an ordinary result and only engine errors are reported as failures.
 */
#include "src/semantic/raw_ops/vector_trees.hpp"

#include "src/root_persistent/maps.hpp"
#include "src/root_persistent/structure.hpp"
#include "src/semantic/vector_index/record_format.hpp"

namespace kestrova::semantic::raw_ops {
namespace {

class PersistentVectorTrees final : public VectorTrees {
 public:
  explicit PersistentVectorTrees(std::shared_ptr<root_persistent::RootPersistent> root) : root_(std::move(root)) {}

  // Consults only the registered index names, so a keyspace is listed even if its tree holds no
  // vectors.
  std::vector<std::pair<std::string, std::string>> keyspaces_with_tree(
      const std::optional<std::string>& store) const override {
    const std::string tree(vector_index::kVectorsTree);
    std::vector<std::pair<std::string, std::string>> found;
    const auto& trees = root_->maps().index_trees;
    for (const auto& [store_name, keyspaces] : trees.snapshot()) {
      if (store && *store != store_name) continue;
      for (const auto& [keyspace, names] : keyspaces->snapshot()) {
        if (names->contains(tree)) found.emplace_back(store_name, keyspace);
      }
    }
    return found;
  }

  std::expected<bool, std::string> clear(const std::string& store, const std::string& keyspace) override {
    const auto tree = root_->maps().index_tree(store, keyspace, std::string(vector_index::kVectorsTree));
    // False is a successful result: there was nothing to empty. Callers must test the expected
    // itself for failure, not the bool inside it.
    if (!tree) return false;
    if (auto cleared = tree->clear(); !cleared) return std::unexpected(cleared.error().display());
    // Flushed before the command answers, so dropped vectors do not come back after a crash.
    if (auto flushed = tree->flush(); !flushed) return std::unexpected(flushed.error().display());
    return true;
  }

 private:
  // Shared ownership keeps the root alive for as long as a command holds this object.
  const std::shared_ptr<root_persistent::RootPersistent> root_;
};

}  // namespace

std::shared_ptr<VectorTrees> persistent_vector_trees(std::shared_ptr<root_persistent::RootPersistent> root) {
  return std::make_shared<PersistentVectorTrees>(std::move(root));
}

}  // namespace kestrova::semantic::raw_ops
