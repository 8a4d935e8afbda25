// The stored-vector trees ("__vectors__") of persistent keyspaces as the disabling and re-embedding
// commands see them: which keyspaces have one registered, and emptying one. An interface so that the
// commands' handling of a tree that cannot be emptied can be exercised without a failing disk.
// Implementations may be used from any thread; clear blocks on the storage engine.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::root_persistent {
class RootPersistent;
}

namespace kestrova::semantic::raw_ops {

class VectorTrees {
 public:
  virtual ~VectorTrees() = default;

  // (store, keyspace) of every keyspace with a registered vectors tree, of `store` only when given.
  virtual std::vector<std::pair<std::string, std::string>> keyspaces_with_tree(
      const std::optional<std::string>& store) const = 0;

  // Empties the keyspace's vectors tree: false when none is registered, the engine's error text when the
  // clear failed.
  virtual std::expected<bool, std::string> clear(const std::string& store, const std::string& keyspace) = 0;
};

// The trees of the persistent root's index databases.
std::shared_ptr<VectorTrees> persistent_vector_trees(std::shared_ptr<root_persistent::RootPersistent> root);

}  // namespace kestrova::semantic::raw_ops
