/*
 * Turns record changes into live tasks for the embedder. The forms without a state fetch the
 * installed one and forward to the forms below them, which accept null as nothing to do. Writes
 * and deletes both clear a key's client-vector mark before they queue its task, because the worker
 * neither embeds nor removes a key that still carries the mark. Waiting callers rely on the same
 * task queue.
 */
#include "src/semantic_hooks/functions.hpp"

#include <algorithm>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/semantic/hooks/functions.hpp"
#include "src/semantic/state/structure.hpp"
#include "src/semantic/tasks/structure.hpp"

namespace kestrova::semantic_hooks {

using semantic::state::SemanticState;
using semantic::vector_index::SemanticSource;

asio::awaitable<void> embed_on_write(SharedText store, SharedText keyspace, const std::vector<Key>& keys,
                                     const std::vector<std::optional<value_types::IndexValue>>& values) {
  // Passes on the inner coroutine's task without being a coroutine itself, so keys and values stay
  // references to the caller's lists.
  return embed_on_write(semantic::state::semantic_state(), std::move(store), std::move(keyspace), keys, values);
}

asio::awaitable<void> embed_on_delete(std::string store, std::string keyspace, std::vector<Key> keys) {
  return embed_on_delete(semantic::state::semantic_state(), std::move(store), std::move(keyspace), std::move(keys));
}

bool takes_writes(const std::string& store, const std::string& keyspace) {
  return takes_writes(semantic::state::semantic_state(), store, keyspace);
}

asio::awaitable<void> wait_for_latest_search_index() {
  return wait_for_latest_search_index(semantic::state::semantic_state());
}

asio::awaitable<void> embed_on_write(SemanticState* state, SharedText store, SharedText keyspace,
                                     const std::vector<Key>& keys,
                                     const std::vector<std::optional<value_types::IndexValue>>& values) {
  if (state == nullptr) co_return;
  auto& index = state->vector_index;
  if (!index.semantic_enabled() || !index.has_configs()) co_return;
  const auto config = index.config(*store, *keyspace);
  if (!config) co_return;
  // With 3 keys and 2 values, count is 2 and the third key keeps its mark and gets no task.
  const std::size_t count = std::min(keys.size(), values.size());
  for (std::size_t i = 0; i < count; ++i) {
    const Key key = keys[i];
    index.clear_precomputed(*store, *keyspace, key);
    // For an External keyspace the removal is queued after this add, so in sequence order it comes
    // last and the key's old vector goes.
    if (auto text = semantic::hooks::extract_text_from_index_value(values[i], config->field)) {
      co_await state->tasks->add_task(store, keyspace, key, std::move(*text));
    }
    // No embeddable text: nothing queued (the log has no DEBUG level).
    if (config->source == SemanticSource::External) co_await state->tasks->remove_task(store, keyspace, key);
  }
}

asio::awaitable<void> embed_on_delete(SemanticState* state, std::string store, std::string keyspace,
                                      std::vector<Key> keys) {
  if (state == nullptr || keys.empty()) co_return;
  auto& index = state->vector_index;
  // Removals reach the indexes while the switch is off too, as long as the keyspace has either.
  const bool enrolled = index.has_configs() && index.is_enrolled(store, keyspace);
  // Both lookups read store and keyspace, so they must stay ahead of the moves below, which empty
  // the strings.
  if (!enrolled && index.get(store, keyspace) == nullptr) co_return;
  // One shared copy of each name serves the tasks of the whole list.
  const SharedText shared_store = std::make_shared<const std::string>(std::move(store));
  const SharedText shared_keyspace = std::make_shared<const std::string>(std::move(keyspace));
  for (const Key key : keys) {
    index.clear_precomputed(*shared_store, *shared_keyspace, key);
    co_await state->tasks->remove_task(shared_store, shared_keyspace, key);
  }
}

bool takes_writes(const SemanticState* state, const std::string& store, const std::string& keyspace) {
  if (state == nullptr) return false;
  const auto& index = state->vector_index;
  return index.semantic_enabled() && index.has_configs() && index.is_enrolled(store, keyspace);
}

asio::awaitable<void> wait_for_latest_search_index(SemanticState* state) {
  // With the switch off this returns at once, even if removals are still queued.
  if (state == nullptr || !state->vector_index.semantic_enabled()) co_return;
  co_await state->tasks->wait_for_latest_live();
}

}  // namespace kestrova::semantic_hooks
