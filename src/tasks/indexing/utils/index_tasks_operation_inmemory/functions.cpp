#include "src/tasks/indexing/utils/index_tasks_operation_inmemory/functions.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/chunked.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/tasks/indexing/log_target.hpp"
#include "src/tasks/indexing/structure.hpp"

namespace kestrova::tasks::indexing::utils::index_tasks_operation_inmemory {

namespace {

using Index = std::shared_ptr<IndexInmemory>;
using Permits = std::shared_ptr<runtime::AsyncSemaphore>;
using Positions = std::vector<std::size_t>;

// One queued item of either queue of a processor: exactly one of `add` and `remove` is set. Shared with
// the chunk tasks of the item.
template <typename Add, typename Remove>
struct Step {
  std::uint64_t order = 0;
  std::shared_ptr<const Add> add;
  std::shared_ptr<const Remove> remove;
};

// Everything the two queues hold now, additions and removals merged back into the order they were
// queued in (each queue is in that order already).
template <typename Add, typename Remove>
std::vector<Step<Add, Remove>> take_in_queued_order(FifoQueue<Numbered<Add>>& adds,
                                                    FifoQueue<Numbered<Remove>>& removes) {
  std::vector<Step<Add, Remove>> steps;
  while (auto add = adds.pop()) {
    steps.push_back({add->seq, std::make_shared<const Add>(std::move(add->item)), nullptr});
  }
  const auto added = static_cast<std::ptrdiff_t>(steps.size());
  while (auto remove = removes.pop()) {
    steps.push_back({remove->seq, nullptr, std::make_shared<const Remove>(std::move(remove->item))});
  }
  std::inplace_merge(steps.begin(), steps.begin() + added, steps.end(),
                     [](const auto& a, const auto& b) { return a.order < b.order; });
  return steps;
}

// The chunks of an item: the key positions 0..n-1, DEFAULT_CHUNK_SIZE at a time.
std::size_t chunk_size() { return static_cast<std::size_t>(static_values_global::DEFAULT_CHUNK_SIZE()); }

Positions positions(std::size_t count) {
  Positions all(count);
  std::iota(all.begin(), all.end(), std::size_t{0});
  return all;
}

// Every chunk at once; one line for the first chunk, in chunk order, that ended abnormally.
template <typename MakeChunk>
asio::awaitable<void> run_chunks_together(std::size_t keys, MakeChunk make_chunk) {
  const auto executor = co_await asio::this_coro::executor;
  auto handles = runtime::spawn_chunks(executor, positions(keys), chunk_size(), std::move(make_chunk));
  auto failure = co_await runtime::join_in_order(std::move(handles));
  if (failure) LOG_ERROR(kLogTarget, "{}", runtime::join_error_text(*failure));
}

// One chunk after another; a line for every chunk that ended abnormally.
template <typename MakeChunk>
asio::awaitable<void> run_chunks_in_turn(std::size_t keys, MakeChunk make_chunk) {
  const auto executor = co_await asio::this_coro::executor;
  const std::size_t size = std::max<std::size_t>(chunk_size(), 1);
  for (std::size_t first = 0; first < keys; first += size) {
    Positions chunk(std::min(size, keys - first));
    std::iota(chunk.begin(), chunk.end(), first);
    auto handle = runtime::spawn(executor, make_chunk(std::move(chunk)));
    auto outcome = co_await handle.join();
    if (!outcome) LOG_ERROR(kLogTarget, "{}", runtime::join_error_text(outcome.error()));
  }
}

// ---- Values ----

// The key's value as JSON; nothing when it has none. Text that is not JSON is logged.
std::optional<nlohmann::json> value_at(const KvTask& item, std::size_t position) {
  if (position >= item.values.size() || !item.values[position]) return std::nullopt;
  auto value = item.values[position]->value();
  if (!value) {
    LOG_ERROR(kLogTarget, "{}", value.error().to_string());
    return std::nullopt;
  }
  return std::move(*value);
}

asio::awaitable<void> index_values(Index index, Permits permits, std::shared_ptr<const KvTask> item,
                                   Positions chunk) {
  auto permit = co_await permits->acquire();
  if (!permit) co_return;
  for (const std::size_t position : chunk) {
    if (auto value = value_at(*item, position)) {
      index->index_value(*item->store, *item->keyspace, item->keys[position], *value);
    }
  }
}

asio::awaitable<void> unindex_values(Index index, Permits permits, std::shared_ptr<const KvTask> item,
                                     Positions chunk) {
  auto permit = co_await permits->acquire();
  if (!permit) co_return;
  for (const std::size_t position : chunk) {
    auto value = value_at(*item, position);
    if (!value) continue;
    index->remove_index_value(*item->store, *item->keyspace, item->keys[position], *value);
    index->prune_index_value(*item->store, *item->keyspace, *value);
  }
}

// ---- Schemas ----

asio::awaitable<void> file_schemas(Index index, Permits permits, std::shared_ptr<const SchemaAddTask> item,
                                   Positions chunk) {
  auto permit = co_await permits->acquire();
  if (!permit) co_return;
  const auto& names = item->schemas;
  for (const std::size_t position : chunk) {
    // A single name is every key's; otherwise each key has its own.
    const std::string* name = names.size() == 1 ? &names.front() : position < names.size() ? &names[position] : nullptr;
    if (name == nullptr) continue;
    co_await index->add_schema(*item->store, *item->keyspace, *name, item->keys[position]);
  }
}

asio::awaitable<void> unfile_schemas(Index index, Permits permits, std::shared_ptr<const SchemaRemoveTask> item,
                                     Positions chunk) {
  auto permit = co_await permits->acquire();
  if (!permit) co_return;
  for (const std::size_t position : chunk) {
    if (position >= item->schemas.size() || !item->schemas[position]) continue;
    co_await index->remove_schema(*item->store, *item->keyspace, *item->schemas[position], item->keys[position]);
  }
}

// ---- Timestamps ----

template <bool Add>
asio::awaitable<void> stamp(Index index, Permits permits, std::shared_ptr<const TimestampTask> item,
                            Positions chunk) {
  auto permit = co_await permits->acquire();
  if (!permit) co_return;
  for (const std::size_t position : chunk) {
    if (position >= item->timestamps.size() || !item->timestamps[position]) continue;
    for (const auto& [name, instant] : *item->timestamps[position]) {
      if constexpr (Add) {
        co_await index->add_timestamp(*item->store, *item->keyspace, name, instant, item->keys[position]);
      } else {
        co_await index->remove_timestamp(*item->store, *item->keyspace, name, instant, item->keys[position]);
      }
    }
  }
}

// The task of one chunk of an item.
template <typename Item>
using ChunkTask = asio::awaitable<void> (*)(Index, Permits, std::shared_ptr<const Item>, Positions);

enum class Additions { Together, InTurn };

// Applies what the two queues hold, item by item in queued order: the chunks of an addition all at once or
// one after another, those of a removal one after another.
template <typename Add, typename Remove>
asio::awaitable<void> apply_in_queued_order(Index index, Permits permits, FifoQueue<Numbered<Add>>& adds,
                                            FifoQueue<Numbered<Remove>>& removes, ChunkTask<Add> add_chunk,
                                            ChunkTask<Remove> remove_chunk, Additions additions) {
  auto steps = take_in_queued_order(adds, removes);
  for (auto& step : steps) {
    if (step.add) {
      auto chunk_task = [&](Positions chunk) { return add_chunk(index, permits, step.add, std::move(chunk)); };
      if (additions == Additions::Together) {
        co_await run_chunks_together(step.add->keys.size(), std::move(chunk_task));
      } else {
        co_await run_chunks_in_turn(step.add->keys.size(), std::move(chunk_task));
      }
    } else {
      auto chunk_task = [&](Positions chunk) { return remove_chunk(index, permits, step.remove, std::move(chunk)); };
      co_await run_chunks_in_turn(step.remove->keys.size(), std::move(chunk_task));
    }
  }
}

}  // namespace

asio::awaitable<void> process_index_operations_inmemory(Index index, std::shared_ptr<IndexTasks> tasks,
                                                        Permits permits) {
  co_await apply_in_queued_order(std::move(index), std::move(permits), tasks->queue_add_kv_inmemory,
                                 tasks->queue_remove_kv_inmemory, &index_values, &unindex_values,
                                 Additions::Together);
}

asio::awaitable<void> process_schema_operations_inmemory(Index index, std::shared_ptr<IndexTasks> tasks,
                                                         Permits permits) {
  co_await apply_in_queued_order(std::move(index), std::move(permits), tasks->queue_add_schema_inmemory,
                                 tasks->queue_remove_schema_inmemory, &file_schemas, &unfile_schemas,
                                 Additions::InTurn);
}

asio::awaitable<void> process_timestamp_operations_inmemory(Index index, std::shared_ptr<IndexTasks> tasks,
                                                            Permits permits) {
  co_await apply_in_queued_order(std::move(index), std::move(permits), tasks->queue_add_timestamp_inmemory,
                                 tasks->queue_remove_timestamp_inmemory, &stamp<true>, &stamp<false>,
                                 Additions::InTurn);
}

}  // namespace kestrova::tasks::indexing::utils::index_tasks_operation_inmemory
