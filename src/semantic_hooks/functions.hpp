// The hooks through which writes, deletes and the expiry sweep tell semantic search about changed
// records, after the records themselves are stored or removed. They only queue work for the embedder
// worker (each live task logged first) and report nothing: a request reaches them whether or not semantic
// search is in use, and they return at once when it is not.
// - embed_on_write: for an enrolled keyspace while semantic search is on, queues the text of each written
//   record (its configured field, or the whole value) and, for keyspaces whose vectors clients supply, the
//   removal of the key's old vector; clears each key's client-vector mark.
// - embed_on_delete: for a keyspace with a configuration or a vector index (switch on or off), clears
//   each key's mark and queues its removal.
// - takes_writes: whether embed_on_write would take anything of the keyspace's writes now (semantic
//   search on, the keyspace enrolled), for a caller that hands its values elsewhere first and keeps a copy
//   for the hook only when it is needed.
// - wait_for_latest_search_index: while semantic search is on, waits until the live tasks queued before
//   it are finished (bounded; at once when no worker drains them).
// The forms without a state use the installed one (none: nothing to do). Any number at once, from any
// runtime task; they wait for queue room while the live queues are full.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/keys/key.hpp"
#include "src/value_types/index_value.hpp"

namespace kestrova::semantic::state {
class SemanticState;
}

namespace kestrova::semantic_hooks {

using SharedText = std::shared_ptr<const std::string>;

// Keys and values pair by position; pairs past the shorter list are ignored. The lists are only read, and
// must outlive the returned task (callers await it at once).
asio::awaitable<void> embed_on_write(SharedText store, SharedText keyspace, const std::vector<Key>& keys,
                                     const std::vector<std::optional<value_types::IndexValue>>& values);
asio::awaitable<void> embed_on_delete(std::string store, std::string keyspace, std::vector<Key> keys);
bool takes_writes(const std::string& store, const std::string& keyspace);
asio::awaitable<void> wait_for_latest_search_index();

asio::awaitable<void> embed_on_write(semantic::state::SemanticState* state, SharedText store, SharedText keyspace,
                                     const std::vector<Key>& keys,
                                     const std::vector<std::optional<value_types::IndexValue>>& values);
asio::awaitable<void> embed_on_delete(semantic::state::SemanticState* state, std::string store, std::string keyspace,
                                      std::vector<Key> keys);
bool takes_writes(const semantic::state::SemanticState* state, const std::string& store, const std::string& keyspace);
asio::awaitable<void> wait_for_latest_search_index(semantic::state::SemanticState* state);

}  // namespace kestrova::semantic_hooks
