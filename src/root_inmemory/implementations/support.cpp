/*
 * Records in a RootItem which keys of which keyspaces depend on it, creating the optional map on
 * the first add.
 */
#include "src/root_inmemory/implementations/support.hpp"

namespace kestrova::root_inmemory::implementations {

void add_depending_key(root_item::RootItem& item, const std::string& depending_keyspace, Key depending_key) {
  if (!item.depending_keys) item.depending_keys.emplace();
  (*item.depending_keys)[depending_keyspace].insert(depending_key);
}

void drop_depending_key(root_item::RootItem& item, const std::string& depending_keyspace, Key depending_key) {
  if (!item.depending_keys) return;
  auto it = item.depending_keys->find(depending_keyspace);
  if (it == item.depending_keys->end()) return;
  it->second.erase(depending_key);
  // Dropping key 7 from {"a": {7}} removes "a" too, yet depending_keys stays engaged with an empty
  // map.
  if (it->second.empty()) item.depending_keys->erase(it);
}

}  // namespace kestrova::root_inmemory::implementations
