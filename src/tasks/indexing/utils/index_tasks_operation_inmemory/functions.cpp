#include "src/tasks/indexing/utils/index_tasks_operation_inmemory/functions.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <ranges>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/json/parse.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/chunked.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_inmemory_index/structure.hpp"
#include "src/tasks/indexing/log_target.hpp"
#include "src/tasks/indexing/structure.hpp"

namespace kestrova::tasks::indexing::utils::index_tasks_operation_inmemory {

namespace {

// The indexes the work goes to, and the records it is checked against.
struct Target {
  std::shared_ptr<IndexInmemory> index;
  std::shared_ptr<const RootInmemory> records;
};
using Permits = std::shared_ptr<runtime::AsyncSemaphore>;
// The key positions a part works: always one contiguous run of an item's keys.
using Positions = std::ranges::iota_view<std::size_t, std::size_t>;

// One queued item of either queue of a processor: exactly one of `add` and `remove` is set. Shared with
// the chunk tasks of the item.
template <typename Add, typename Remove>
struct Step {
  std::uint64_t order = 0;
  std::shared_ptr<const Add> add;
  std::shared_ptr<const Remove> remove;
};

// Whether an item has anything for some key: an item whose per-key entries are all absent changes
// nothing wherever it is applied (a write queues one for the timestamps of a record that has none).
template <typename T>
bool any_present(const std::vector<std::optional<T>>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const auto& entry) { return entry.has_value(); });
}
bool carries_work(const KvTask& item) { return any_present(item.values); }
bool carries_work(const TimestampTask& item) { return any_present(item.timestamps); }
bool carries_work(const SchemaAddTask& item) { return !item.schemas.empty(); }
bool carries_work(const SchemaRemoveTask& item) { return any_present(item.schemas); }

// Everything the two queues hold now that carries work, additions and removals merged back into the
// order they were queued in (each queue is in that order already).
template <typename Add, typename Remove>
std::vector<Step<Add, Remove>> take_in_queued_order(FifoQueue<Numbered<Add>>& adds,
                                                    FifoQueue<Numbered<Remove>>& removes) {
  std::vector<Step<Add, Remove>> steps;
  for (auto& add : adds.take_all()) {
    if (!carries_work(add.item)) continue;
    steps.push_back({add.seq, std::make_shared<const Add>(std::move(add.item)), nullptr});
  }
  const auto added = static_cast<std::ptrdiff_t>(steps.size());
  for (auto& remove : removes.take_all()) {
    if (!carries_work(remove.item)) continue;
    steps.push_back({remove.seq, nullptr, std::make_shared<const Remove>(std::move(remove.item))});
  }
  std::inplace_merge(steps.begin(), steps.begin() + added, steps.end(),
                     [](const auto& a, const auto& b) { return a.order < b.order; });
  return steps;
}

// The chunks of an item: the key positions 0..n-1, DEFAULT_CHUNK_SIZE at a time.
// A chunk size of 0 counts as 1.
std::size_t chunk_size() {
  return std::max<std::size_t>(static_cast<std::size_t>(static_values_global::DEFAULT_CHUNK_SIZE()), 1);
}

template <typename Item>
struct Part {
  std::shared_ptr<const Item> item;
  Positions positions;
};

template <typename Item>
using Parts = std::vector<Part<Item>>;

// The work of one chunk task: the keys of its parts at the positions given, in order.
template <typename Item>
using ChunkWork = asio::awaitable<void> (*)(Target, Parts<Item>);

// The work of one part: its keys at the positions given, one after another.
template <typename Item>
using PartWork = asio::awaitable<void> (*)(Target, std::shared_ptr<const Item>, Positions);

// A chunk task's work done a part at a time.
template <typename Item, PartWork<Item> Work>
asio::awaitable<void> part_by_part(Target target, Parts<Item> parts) {
  for (auto& part : parts) co_await Work(target, std::move(part.item), std::move(part.positions));
}

// A chunk task: one permit of the index pool held while its parts are worked through in order.
template <typename Item>
asio::awaitable<void> chunk_task(Target target, Permits permits, ChunkWork<Item> work, Parts<Item> parts) {
  auto permit = co_await permits->acquire();
  if (!permit) co_return;
  co_await work(std::move(target), std::move(parts));
}

// One chunk task run in the processor's own task: spawning and joining a task costs more than indexing a
// single record, and most items carry one record. A failure is logged as that of a spawned task would be.
template <typename Item>
asio::awaitable<void> run_here(Target target, Permits permits, ChunkWork<Item> work, Parts<Item> parts) {
  std::optional<runtime::JoinError> failure;
  try {
    co_await chunk_task(std::move(target), std::move(permits), work, std::move(parts));
  } catch (const std::exception& e) {
    failure = runtime::JoinError{runtime::JoinError::Kind::Failed, e.what()};
  } catch (...) {
    failure = runtime::JoinError{runtime::JoinError::Kind::Failed, "unknown exception"};
  }
  if (failure) LOG_ERROR(kLogTarget, "{}", runtime::join_error_text(*failure));
}

// Every task at once, each on the next worker in turn so that they run side by side rather than one
// after another on the processor's own worker, waiting for all of them, so that nothing of the work is
// still running when the next item is applied; one line for the first, in the order given, that ended
// abnormally.
template <typename Item>
asio::awaitable<void> run_together(Target target, Permits permits, ChunkWork<Item> work, std::vector<Parts<Item>> tasks) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<runtime::JoinHandle<void>> handles;
  handles.reserve(tasks.size());
  for (auto& parts : tasks) {
    handles.push_back(runtime::spawn(runtime::next_worker(executor), chunk_task(target, permits, work, std::move(parts))));
  }
  const auto failure = co_await runtime::join_all(std::move(handles));
  if (failure) LOG_ERROR(kLogTarget, "{}", runtime::join_error_text(*failure));
}

// The chunks of an item, in order, each a task's only part.
template <typename Item>
std::vector<Parts<Item>> chunks_of(const std::shared_ptr<const Item>& item) {
  std::vector<Parts<Item>> tasks;
  const std::size_t keys = item->keys.size();
  for (std::size_t first = 0; first < keys; first += chunk_size()) {
    tasks.push_back({Part<Item>{item, Positions(first, first + std::min(chunk_size(), keys - first))}});
  }
  return tasks;
}

// The chunks of an item one after another; a line for every chunk that ended abnormally.
template <typename Item>
asio::awaitable<void> run_in_turn(Target target, Permits permits, ChunkWork<Item> work, std::shared_ptr<const Item> item) {
  auto tasks = chunks_of(item);
  if (tasks.size() == 1) {
    co_await run_here(std::move(target), std::move(permits), work, std::move(tasks.front()));
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  for (auto& parts : tasks) {
    auto handle = runtime::spawn(executor, chunk_task(target, permits, work, std::move(parts)));
    auto outcome = co_await handle.join();
    if (!outcome) LOG_ERROR(kLogTarget, "{}", runtime::join_error_text(outcome.error()));
  }
}

// The chunks of an item all at once.
template <typename Item>
asio::awaitable<void> run_chunks_together(Target target, Permits permits, ChunkWork<Item> work,
                                          std::shared_ptr<const Item> item) {
  auto tasks = chunks_of(item);
  if (tasks.size() == 1) {
    co_await run_here(std::move(target), std::move(permits), work, std::move(tasks.front()));
  } else if (!tasks.empty()) {
    co_await run_together(std::move(target), std::move(permits), work, std::move(tasks));
  }
}

// Fewer records than this in a run of additions are not worth a task of their own.
constexpr std::size_t kRunKeysPerTask = 64;

// Keys a chunk task works between two yields of its worker: a slice takes well under a millisecond, so
// the requests that share the worker wait for one slice, not for the whole chunk.
constexpr std::size_t kKeysPerSlice = 128;

// Counts the keys a chunk task has worked; true after every full slice of them.
class Slices {
 public:
  bool key_done() { return ++keys_ % kKeysPerSlice == 0; }

 private:
  std::size_t keys_ = 0;
};

// A run of additions that each fit in one chunk, queued one after another with no removal between them.
// Additions commute, so the run is applied at once, its keys spread evenly over as many tasks as the pool
// has permits free (each task a permit, as any chunk task) and at most one task per worker, an item's
// keys split between tasks where needed: a writer hands on one record per item, a snapshot load
// thousands, and neither should leave the indexer working through them on one worker. More tasks than
// workers would only queue up on them, ahead of the requests those workers serve.
template <typename Item>
asio::awaitable<void> run_additions(Target target, Permits permits, ChunkWork<Item> work,
                                    std::vector<std::shared_ptr<const Item>> run) {
  std::size_t total = 0;
  for (const auto& item : run) total += item->keys.size();
  const std::size_t wanted = (total + kRunKeysPerTask - 1) / kRunKeysPerTask;
  const std::size_t workers = runtime::worker_count(co_await asio::this_coro::executor);
  const std::size_t count = std::clamp<std::size_t>(std::min({wanted, permits->available(), workers}), 1,
                                                    std::max<std::size_t>(total, 1));
  std::vector<Parts<Item>> tasks(count);
  std::size_t placed = 0;  // keys handed to tasks so far; key number p goes to task p * count / total
  for (auto& item : run) {
    const std::size_t keys = item->keys.size();
    for (std::size_t first = 0; first < keys;) {
      const std::size_t task = placed * count / total;
      // The keys up to the first that belongs to the next task.
      const std::size_t next_start = ((task + 1) * total + count - 1) / count;
      const std::size_t last = std::min(keys, first + (next_start - placed));
      tasks[task].push_back(Part<Item>{item, Positions(first, last)});
      placed += last - first;
      first = last;
    }
  }
  std::erase_if(tasks, [](const Parts<Item>& parts) { return parts.empty(); });
  if (tasks.empty()) co_return;
  if (tasks.size() == 1) {
    co_await run_here(std::move(target), std::move(permits), work, std::move(tasks.front()));
  } else {
    co_await run_together(std::move(target), std::move(permits), work, std::move(tasks));
  }
}

// ---- What the keys' records hold now ----
//
// Work of one key can reach the queues out of the order of its changes: a writer queues it after its
// record is visible, perhaps after waiting for room, and a delete of the same key may come first. So each
// item is checked against the key's record as it is when the item is applied: an addition files only
// what the record still holds, a removal takes out only what the record no longer holds. Every change is
// followed by its own item, applied after the change; items of one processor are applied one at a time
// (only additions run side by side, and additions do not undo each other), so the last item applied for
// a key leaves the index as the record is, whatever order the items came in.

// The record `key` holds now; nothing when it holds none.
std::optional<root_item::RootItem> record_now(const RootInmemory& records, const std::string& store,
                                              const std::string& keyspace, Key key) {
  auto item = records.get_item_root_inmemory(store, keyspace, key);
  if (!item) return std::nullopt;
  return std::move(*item);
}

// The record's value when it is an object: only an object's members are filed.
std::optional<nlohmann::json> object_of(const root_item::RootItem& record) {
  auto value = json::parse(record.value);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// Whether `object` files member `name` under the entry that `value` has.
bool files_member(const nlohmann::json& object, const std::string& name, const nlohmann::json& value) {
  const auto found = object.find(name);
  if (found == object.end()) return false;
  const auto entry = IndexInmemory::define_index_entry(value);
  return entry && IndexInmemory::define_index_entry(*found) == entry;
}

// The members of an object `value` that the record's object files alike (`held`), or those it does not.
// A value that is not an object files nothing and is kept as it is.
nlohmann::json members_where(nlohmann::json value, const std::optional<nlohmann::json>& record, bool held) {
  if (!value.is_object()) return value;
  nlohmann::json kept = nlohmann::json::object();
  for (auto& [name, member] : value.items()) {
    if ((record && files_member(*record, name, member)) == held) kept[name] = std::move(member);
  }
  return kept;
}

bool has_schema(const std::optional<root_item::RootItem>& record, const std::string& name) {
  return record && record->schema == name;
}

bool stamped(const std::optional<root_item::RootItem>& record, const std::string& name, std::int64_t instant) {
  if (!record || !record->timestamps) return false;
  const auto found = record->timestamps->find(name);
  return found != record->timestamps->end() && found->second == instant;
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

// The text queued for the key at `position`, if its value came as text.
const std::string* queued_text(const KvTask& item, std::size_t position) {
  if (position >= item.values.size() || !item.values[position]) return nullptr;
  return item.values[position]->raw_text();
}

// What the slice check found for a key whose value is queued as text.
enum class TextCheck { Unchecked, NoRecord, Held, Differs };

// What an addition still files for the key at `position`: the members of its value that the key's record
// holds now (all of them when the record holds exactly the queued text). Nothing when the key has no value
// or no record. `check` is what the slice check learned of a queued text.
std::optional<root_inmemory_index::MemberEntries> addition_at(const RootInmemory& records, const KvTask& item,
                                                              std::size_t position, TextCheck check) {
  if (position >= item.values.size() || !item.values[position]) return std::nullopt;
  const Key key = item.keys[position];
  const std::string* text = queued_text(item, position);
  // The usual case, a record still holding the text it was inserted with, is read without building the
  // document.
  if (check == TextCheck::NoRecord) return std::nullopt;
  if (check == TextCheck::Held) {
    if (auto entries = IndexInmemory::member_entries_of_text(*text)) return std::move(*entries);
  }
  const auto record = record_now(records, *item.store, *item.keyspace, key);
  if (!record) return std::nullopt;
  auto value = value_at(item, position);
  if (!value) return std::nullopt;
  if (text != nullptr && *text == record->value) return IndexInmemory::member_entries(*value);
  return IndexInmemory::member_entries(members_where(std::move(*value), object_of(*record), true));
}

// One key of a slice: the item and the key's position in it.
struct SliceKey {
  const KvTask* item;
  std::size_t position;
};

bool same_keyspace(const KvTask& a, const KvTask& b) {
  return (a.store == b.store || *a.store == *b.store) && (a.keyspace == b.keyspace || *a.keyspace == *b.keyspace);
}

// Whether the records of a slice's keys hold the texts queued for them, checked a keyspace at a time (a
// run of items mostly names one); Unchecked for a key whose value was not queued as text. Only items with
// a value are asked for their keyspace: one without may name none.
std::vector<TextCheck> check_texts(const RootInmemory& records, std::span<const SliceKey> slice) {
  std::vector<TextCheck> checks(slice.size(), TextCheck::Unchecked);
  std::vector<bool> done(slice.size(), false);
  std::vector<std::pair<Key, std::string_view>> texts;
  std::vector<std::size_t> at;  // the slice index of each text
  for (std::size_t first = 0; first < slice.size(); ++first) {
    if (done[first] || queued_text(*slice[first].item, slice[first].position) == nullptr) continue;
    const KvTask& names = *slice[first].item;
    texts.clear();
    at.clear();
    for (std::size_t i = first; i < slice.size(); ++i) {
      const auto& [item, position] = slice[i];
      const std::string* text = done[i] ? nullptr : queued_text(*item, position);
      if (text == nullptr || !same_keyspace(*item, names)) continue;
      done[i] = true;
      texts.emplace_back(item->keys[position], *text);
      at.push_back(i);
    }
    const auto held = records.holds_value_texts(*names.store, *names.keyspace, texts);
    for (std::size_t j = 0; j < at.size(); ++j) {
      checks[at[j]] = !held[j] ? TextCheck::NoRecord : *held[j] ? TextCheck::Held : TextCheck::Differs;
    }
  }
  return checks;
}

// What a removal takes out for the key at `position`: its value without the members the key's record
// (stored again since) holds alike.
std::optional<nlohmann::json> removal_at(const RootInmemory& records, const KvTask& item, std::size_t position) {
  auto value = value_at(item, position);
  if (!value) return std::nullopt;
  const auto record = record_now(records, *item.store, *item.keyspace, item.keys[position]);
  if (!record) return value;
  return members_where(std::move(*value), object_of(*record), false);
}

// The values of a task's parts filed a keyspace at a time, so that records sharing a value share one hold
// of its set; a slice of keys at a time, their records checked together, the worker yielded between
// slices.
asio::awaitable<void> index_values(Target target, Parts<KvTask> parts) {
  struct Keyspace {
    const KvTask* names;  // its store and keyspace
    std::vector<std::pair<Key, root_inmemory_index::MemberEntries>> records;
  };
  std::vector<Keyspace> keyspaces;  // few: a run of items mostly names one keyspace
  std::vector<SliceKey> slice;
  slice.reserve(kKeysPerSlice);
  const auto file_slice = [&] {
    const auto checks = check_texts(*target.records, slice);
    for (std::size_t i = 0; i < slice.size(); ++i) {
      const auto& [item, position] = slice[i];
      auto entries = addition_at(*target.records, *item, position, checks[i]);
      if (!entries) continue;
      // Looked up only for a key with a value: an item without values may name no keyspace at all.
      auto found = std::find_if(keyspaces.begin(), keyspaces.end(),
                                [&](const Keyspace& k) { return same_keyspace(*k.names, *item); });
      if (found == keyspaces.end()) found = keyspaces.insert(keyspaces.end(), Keyspace{item, {}});
      found->records.emplace_back(item->keys[position], std::move(*entries));
    }
    slice.clear();
    for (auto& keyspace : keyspaces) {
      if (keyspace.records.empty()) continue;
      target.index->index_entries(*keyspace.names->store, *keyspace.names->keyspace, keyspace.records);
      keyspace.records.clear();
    }
  };
  for (const auto& part : parts) {
    for (const std::size_t position : part.positions) {
      slice.push_back(SliceKey{part.item.get(), position});
      if (slice.size() == kKeysPerSlice) {
        file_slice();
        co_await runtime::yield_to_queued();
      }
    }
  }
  file_slice();
}

asio::awaitable<void> unindex_values(Target target, std::shared_ptr<const KvTask> item, Positions chunk) {
  Slices slices;
  for (const std::size_t position : chunk) {
    if (slices.key_done()) co_await runtime::yield_to_queued();
    auto value = removal_at(*target.records, *item, position);
    if (!value) continue;
    target.index->remove_index_value(*item->store, *item->keyspace, item->keys[position], *value);
    target.index->prune_index_value(*item->store, *item->keyspace, *value);
  }
}

// ---- Schemas ----

asio::awaitable<void> file_schemas(Target target, std::shared_ptr<const SchemaAddTask> item, Positions chunk) {
  const auto& names = item->schemas;
  Slices slices;
  for (const std::size_t position : chunk) {
    if (slices.key_done()) co_await runtime::yield_to_queued();
    // A single name is every key's; otherwise each key has its own.
    const std::string* name = names.size() == 1 ? &names.front() : position < names.size() ? &names[position] : nullptr;
    if (name == nullptr) continue;
    const Key key = item->keys[position];
    if (!has_schema(record_now(*target.records, *item->store, *item->keyspace, key), *name)) continue;
    co_await target.index->add_schema(*item->store, *item->keyspace, *name, key);
  }
}

asio::awaitable<void> unfile_schemas(Target target, std::shared_ptr<const SchemaRemoveTask> item, Positions chunk) {
  Slices slices;
  for (const std::size_t position : chunk) {
    if (slices.key_done()) co_await runtime::yield_to_queued();
    if (position >= item->schemas.size() || !item->schemas[position]) continue;
    const std::string& name = *item->schemas[position];
    const Key key = item->keys[position];
    if (has_schema(record_now(*target.records, *item->store, *item->keyspace, key), name)) continue;
    co_await target.index->remove_schema(*item->store, *item->keyspace, name, key);
  }
}

// ---- Timestamps ----

template <bool Add>
asio::awaitable<void> stamp(Target target, std::shared_ptr<const TimestampTask> item, Positions chunk) {
  Slices slices;
  for (const std::size_t position : chunk) {
    if (slices.key_done()) co_await runtime::yield_to_queued();
    if (position >= item->timestamps.size() || !item->timestamps[position]) continue;
    const Key key = item->keys[position];
    const auto record = record_now(*target.records, *item->store, *item->keyspace, key);
    for (const auto& [name, instant] : *item->timestamps[position]) {
      // Filed while the record is stamped so, taken out once it is not.
      if (stamped(record, name, instant) != Add) continue;
      if constexpr (Add) {
        co_await target.index->add_timestamp(*item->store, *item->keyspace, name, instant, key);
      } else {
        co_await target.index->remove_timestamp(*item->store, *item->keyspace, name, instant, key);
      }
    }
  }
}

enum class Additions { Together, InTurn };

// Applies what the two queues hold in queued order: the chunks of an addition all at once or one after
// another, those of a removal one after another. Value additions that fit in a chunk go as runs.
template <typename Add, typename Remove>
asio::awaitable<void> apply_in_queued_order(Target target, Permits permits, FifoQueue<Numbered<Add>>& adds,
                                            FifoQueue<Numbered<Remove>>& removes, ChunkWork<Add> add_work,
                                            ChunkWork<Remove> remove_work, Additions additions) {
  auto steps = take_in_queued_order(adds, removes);
  const auto small_addition = [&](std::size_t i) {
    return i < steps.size() && steps[i].add && steps[i].add->keys.size() <= chunk_size();
  };
  for (std::size_t i = 0; i < steps.size();) {
    const auto& step = steps[i];
    if (additions == Additions::Together && small_addition(i)) {
      std::vector<std::shared_ptr<const Add>> run;
      for (; small_addition(i); ++i) run.push_back(steps[i].add);
      co_await run_additions(target, permits, add_work, std::move(run));
      continue;
    }
    if (step.add && additions == Additions::Together) {
      co_await run_chunks_together(target, permits, add_work, step.add);
    } else if (step.add) {
      co_await run_in_turn(target, permits, add_work, step.add);
    } else {
      co_await run_in_turn(target, permits, remove_work, step.remove);
    }
    ++i;
  }
}

}  // namespace

// The target is built as a named value before the co_await: g++ 12 mishandles a temporary aggregate made
// inside a co_await expression.

asio::awaitable<void> process_index_operations_inmemory(std::shared_ptr<IndexInmemory> index,
                                                        std::shared_ptr<const RootInmemory> records,
                                                        std::shared_ptr<IndexTasks> tasks, Permits permits) {
  Target target{std::move(index), std::move(records)};
  co_await apply_in_queued_order(std::move(target), std::move(permits), tasks->queue_add_kv_inmemory,
                                 tasks->queue_remove_kv_inmemory, &index_values, &part_by_part<KvTask, &unindex_values>,
                                 Additions::Together);
}

asio::awaitable<void> process_schema_operations_inmemory(std::shared_ptr<IndexInmemory> index,
                                                         std::shared_ptr<const RootInmemory> records,
                                                         std::shared_ptr<IndexTasks> tasks, Permits permits) {
  Target target{std::move(index), std::move(records)};
  co_await apply_in_queued_order(std::move(target), std::move(permits), tasks->queue_add_schema_inmemory,
                                 tasks->queue_remove_schema_inmemory, &part_by_part<SchemaAddTask, &file_schemas>,
                                 &part_by_part<SchemaRemoveTask, &unfile_schemas>, Additions::InTurn);
}

asio::awaitable<void> process_timestamp_operations_inmemory(std::shared_ptr<IndexInmemory> index,
                                                            std::shared_ptr<const RootInmemory> records,
                                                            std::shared_ptr<IndexTasks> tasks, Permits permits) {
  Target target{std::move(index), std::move(records)};
  co_await apply_in_queued_order(std::move(target), std::move(permits), tasks->queue_add_timestamp_inmemory,
                                 tasks->queue_remove_timestamp_inmemory, &part_by_part<TimestampTask, &stamp<true>>,
                                 &part_by_part<TimestampTask, &stamp<false>>, Additions::InTurn);
}

}  // namespace kestrova::tasks::indexing::utils::index_tasks_operation_inmemory
