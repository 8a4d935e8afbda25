/*
 * Numbers index work, queues it for the indexer and tracks which persistent work is still
 * unapplied. An in-memory producer waits for room, then takes a number and pushes; a persistent
 * one numbers, registers, logs and pushes under its kind's lock, with the wait for room a separate
 * call. The indexer reports back by completing numbers, which wakes waiting writers, and by
 * raising the watermark of each kind. Recovery refills queues, pending numbers and watermarks from
 * the log, and has to finish before producers or the indexer start.
 */
#include "src/tasks/indexing/structure.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "kestrova_external_utils/functions/atomic_max.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/tasks/indexing/wal.hpp"

namespace kestrova::tasks::indexing {

namespace {

// Shows `seen` every item before it is queued.
template <typename Item, typename Seen>
void replay(const IndexWal& wal, PersistentKind kind, std::uint64_t watermark, FifoQueue<Numbered<Item>>& queue,
            std::vector<std::uint64_t>& replayed, Seen&& seen) {
  for (auto& numbered : IndexWal::scan<Item>(wal.base_path(), kind, watermark)) {
    // This has to run before the push, which moves the item's names and keys away.
    seen(numbered.item);
    replayed.push_back(numbered.seq);
    queue.push(std::move(numbered));
  }
}

template <typename Item>
void replay(const IndexWal& wal, PersistentKind kind, std::uint64_t watermark, FifoQueue<Numbered<Item>>& queue,
            std::vector<std::uint64_t>& replayed) {
  replay(wal, kind, watermark, queue, replayed, [](const Item&) {});
}

// What a producer that leaves nothing to wait for hands back.
asio::awaitable<void> nothing_queued() { co_return; }

// Adds the volumes of the item's keys to `volumes`.
void note_volumes(const GlobalKeysTask& task, root_persistent::PendingRegistrations& volumes) {
  // Empty at first, so it differs from every volume, 0 included, and the first key is noted. Only
  // neighbouring repeats are skipped: keys of volumes 3, 3, 5, 3 lead to three inserts.
  std::optional<std::uint32_t> last;
  for (const Key key : task.keys) {
    const std::uint32_t volume = key_volume(key);
    if (volume == last) continue;
    last = volume;
    volumes.insert({*task.store, *task.keyspace, volume});
  }
}

}  // namespace

// The limits hold for each side separately: in-memory and persistent work may each reach the item
// capacity and `record_capacity`. With a record capacity of 0 there would be no room until the
// producers are released.
IndexTasks::IndexTasks(std::size_t record_capacity)
    : capacity_inmemory(static_values_global::INDEX_QUEUE_CAPACITY),
      capacity_persistent(static_values_global::INDEX_QUEUE_CAPACITY),
      record_capacity(record_capacity) {}

// Looks at what is queued already, not at the item about to come, so a group can pass its limit:
// with a record capacity of 1000 and 999 records queued, an item of 5000 is still let in. This
// also lets an item larger than the whole capacity through once the group has drained. After the
// release there is room whatever the counts say.
bool IndexTasks::has_room(const QueueGroup& group, std::size_t capacity) const {
  return (group.items.load(std::memory_order_relaxed) < capacity &&
          group.records.load(std::memory_order_relaxed) < record_capacity) ||
         released_.load(std::memory_order_relaxed);
}

void IndexTasks::release_producers() {
  // Set before the waiters are woken: they test the room again and would go back to sleep if the
  // flag were not yet visible.
  released_.store(true);
  space_available.notify_waiters();
  // Only a writer whose work is still pending waits for it, and it would wait for a turn that never comes.
  if (has_pending_at_or_below(std::numeric_limits<std::uint64_t>::max())) persistent_progress.notify_waiters();
}

asio::awaitable<void> IndexTasks::acquire_slot(const QueueGroup& group, std::size_t capacity) {
  // A queue with room needs no registration: the writers of every worker would otherwise meet at the
  // signal's lock on each write.
  if (has_room(group, capacity)) co_return;
  // A wake-up is no promise of room, as other writers may have filled it first; hence the loop.
  for (;;) {
    // Registering comes before the second look at the room, so that a notification arriving
    // between that look and the wait is not missed.
    auto registration = space_available.register_waiter();
    if (has_room(group, capacity)) co_return;
    co_await registration.wait();
  }
}

asio::awaitable<void> IndexTasks::acquire_inmemory_slot() { co_await acquire_slot(inmemory_group_, capacity_inmemory); }

// To be awaited before the persistent producers are called: they queue without looking at the
// room, so a writer that leaves this out is not held back.
asio::awaitable<void> IndexTasks::acquire_persistent_slot() {
  co_await acquire_slot(persistent_group_, capacity_persistent);
}

template <typename Item>
asio::awaitable<void> IndexTasks::queue_inmemory(FifoQueue<Numbered<Item>>& queue, Item item) {
  // The room check is made here first: a write then starts no waiting coroutine of its own.
  if (!has_room(inmemory_group_, capacity_inmemory)) co_await acquire_inmemory_slot();
  queue.push(Numbered<Item>{next_inmemory_order_.fetch_add(1), std::move(item)});
  // The depth counts items of the whole in-memory side, not records, so one bulk item counts as
  // one. Of the writers that reach the batch size together, the exchange lets a single one notify;
  // the load before it spares later writers a contended write while the flag stays set.
  if (inmemory_depth() >= kInmemoryBatch && !inmemory_batch_signalled_.load(std::memory_order_relaxed) &&
      !inmemory_batch_signalled_.exchange(true)) {
    inmemory_batch_waiting.notify_one();
  }
}

// Numbering, logging and queueing form one section per kind, so a kind's log file and queue are
// both in number order. One watermark can then stand for everything of the kind up to it. Kinds do
// not block each other here, and their numbers interleave: one may hold 5 and 7 while another
// holds 6.
template <typename Item>
void IndexTasks::queue_persistent(PersistentKind kind, FifoQueue<Numbered<Item>>& queue, Item item) {
  // The record's bytes need no number: they are made before the lock, which the writers of the kind
  // then hold only to number, write and queue.
  std::optional<IndexWal::Payload> payload;
  // Has to come before the item is moved into the queue. Without a log the payload stays empty and
  // the work lives in memory alone.
  if (wal) payload = IndexWal::payload_of(item);
  std::lock_guard order(kind_order_[index_of(kind)]);
  const std::uint64_t seq = next_persistent_seq_.fetch_add(1);
  // Registered before the push: the indexer may complete the number as soon as the item is queued,
  // and erasing a number not yet there would do nothing and leave it pending for good.
  register_persistent(seq);
  // The append precedes the push, so the indexer cannot take up an item before it was handed to
  // the log.
  if (payload) wal->append_payload(kind, seq, *payload);
  queue.push(Numbered<Item>{seq, std::move(item)});
}

// Not a coroutine itself, nor are the producers below: each hands back its side's coroutine instead of
// awaiting it in a frame of its own, one per queued item.
template <typename Item>
asio::awaitable<void> IndexTasks::queue_work(Item item, bool persistent, FifoQueue<Numbered<Item>>& inmemory_queue,
                                             FifoQueue<Numbered<Item>>& persistent_queue, PersistentKind kind) {
  // The two sides act at different moments. An asio awaitable starts only when awaited, so
  // in-memory work is not queued until the caller awaits the result. Persistent work is numbered,
  // logged and queued before this call returns.
  if (!persistent) return queue_inmemory(inmemory_queue, std::move(item));
  queue_persistent(kind, persistent_queue, std::move(item));
  return nothing_queued();
}

asio::awaitable<void> IndexTasks::add_task_for_kv(SharedText store, SharedText keyspace,
                                                  std::vector<std::optional<IndexValue>> values, std::vector<Key> keys,
                                                  bool persistent) {
  KvTask item{std::move(store), std::move(keyspace), std::move(values), std::move(keys)};
  return queue_work(std::move(item), persistent, queue_add_kv_inmemory, queue_add_kv_persistent,
                    PersistentKind::AddKv);
}

asio::awaitable<void> IndexTasks::remove_task_for_kv(SharedText store, SharedText keyspace,
                                                     std::vector<std::optional<IndexValue>> values,
                                                     std::vector<Key> keys, bool persistent) {
  KvTask item{std::move(store), std::move(keyspace), std::move(values), std::move(keys)};
  return queue_work(std::move(item), persistent, queue_remove_kv_inmemory, queue_remove_kv_persistent,
                    PersistentKind::RemoveKv);
}

namespace {

// A persistent timestamp item whose records have no timestamp field files no entry and takes none out:
// it is not numbered, logged or queued, which spares every write of such records a log append.
bool files_no_timestamp(const std::vector<std::optional<TimestampMap>>& timestamps) {
  // One non-empty map keeps the whole item: an absent map beside an empty one gives true, an
  // absent map beside one with a field gives false. An empty list gives true.
  return std::ranges::none_of(timestamps, [](const auto& map) { return map && !map->empty(); });
}

}  // namespace

asio::awaitable<void> IndexTasks::add_task_for_timestamps(SharedText store, SharedText keyspace,
                                                          std::vector<std::optional<TimestampMap>> timestamps,
                                                          std::vector<Key> keys, bool persistent) {
  // The test reads the list before it is moved into the item. In-memory items are queued whatever
  // their maps hold.
  if (persistent && files_no_timestamp(timestamps)) return nothing_queued();
  TimestampTask item{std::move(store), std::move(keyspace), std::move(timestamps), std::move(keys)};
  return queue_work(std::move(item), persistent, queue_add_timestamp_inmemory, queue_add_timestamp_persistent,
                    PersistentKind::AddTimestamp);
}

asio::awaitable<void> IndexTasks::remove_task_for_timestamps(SharedText store, SharedText keyspace,
                                                             std::vector<std::optional<TimestampMap>> timestamps,
                                                             std::vector<Key> keys, bool persistent) {
  // Skipped work takes no number, so no writer waits on its account in wait_for_latest_persistent.
  if (persistent && files_no_timestamp(timestamps)) return nothing_queued();
  TimestampTask item{std::move(store), std::move(keyspace), std::move(timestamps), std::move(keys)};
  return queue_work(std::move(item), persistent, queue_remove_timestamp_inmemory, queue_remove_timestamp_persistent,
                    PersistentKind::RemoveTimestamp);
}

asio::awaitable<void> IndexTasks::add_task_for_schema(SharedText store, SharedText keyspace,
                                                      std::vector<std::string> schemas, std::vector<Key> keys,
                                                      bool persistent) {
  SchemaAddTask item{std::move(store), std::move(keyspace), std::move(schemas), std::move(keys)};
  return queue_work(std::move(item), persistent, queue_add_schema_inmemory, queue_add_schema_persistent,
                    PersistentKind::AddSchema);
}

asio::awaitable<void> IndexTasks::remove_task_for_schema(SharedText store, SharedText keyspace,
                                                         std::vector<std::optional<std::string>> schemas,
                                                         std::vector<Key> keys, bool persistent) {
  SchemaRemoveTask item{std::move(store), std::move(keyspace), std::move(schemas), std::move(keys)};
  return queue_work(std::move(item), persistent, queue_remove_schema_inmemory, queue_remove_schema_persistent,
                    PersistentKind::RemoveSchema);
}

asio::awaitable<void> IndexTasks::add_task_for_global_keys(SharedText store, SharedText keyspace,
                                                           std::vector<Key> keys) {
  GlobalKeysTask item{std::move(store), std::move(keyspace), std::move(keys)};
  queue_persistent(PersistentKind::AddGlobalKeys, queue_add_global_keys_persistent, std::move(item));
  return nothing_queued();
}

// Additions and removals of the same key lie in different queues; only the shared numbering, say
// 12 for the addition and 15 for the removal, tells which came later.
asio::awaitable<void> IndexTasks::remove_task_for_global_keys(SharedText store, SharedText keyspace,
                                                              std::vector<Key> keys) {
  GlobalKeysTask item{std::move(store), std::move(keyspace), std::move(keys)};
  queue_persistent(PersistentKind::RemoveGlobalKeys, queue_remove_global_keys_persistent, std::move(item));
  return nothing_queued();
}

// queue_persistent calls this with its kind's order lock held, so the pending lock is the inner
// one. Taking an order lock while holding the pending lock could deadlock.
void IndexTasks::register_persistent(std::uint64_t seq) {
  std::lock_guard lock(pending_mutex_);
  // Numbers come nearly in order: the hint makes the usual insertion constant time.
  pending_persistent_.emplace_hint(pending_persistent_.end(), seq);
}

// Numbers that are not pending are passed over, so completing one twice does no harm.
void IndexTasks::complete_persistent_many(std::vector<std::uint64_t> seqs) {
  // A pass completes thousands of numbers; the lock is let go between short runs of them, as every
  // persistent producer takes it (holding its kind's order lock) to register its number.
  constexpr std::size_t kPerHold = 64;
  bool any = false;
  for (std::size_t from = 0; from < seqs.size(); from += kPerHold) {
    // For 150 numbers the lock is held three times, for 64, 64 and 22 of them.
    const std::size_t to = std::min(seqs.size(), from + kPerHold);
    std::lock_guard lock(pending_mutex_);
    // The erase stands first in the condition so that it runs for each number; with `any` in
    // front, the short circuit would skip every erase after the first success.
    for (std::size_t i = from; i < to; ++i) any = pending_persistent_.erase(seqs[i]) > 0 || any;
  }
  // Woken once, after the last run and outside the lock, which the waiters take to test their
  // number.
  if (any) persistent_progress.notify_waiters();
}

// The set is ordered, so its smallest number decides. With 5 and 9 pending, asking for 7 gives
// true and asking for 4 gives false.
bool IndexTasks::has_pending_at_or_below(std::uint64_t seq) {
  std::lock_guard lock(pending_mutex_);
  return !pending_persistent_.empty() && *pending_persistent_.begin() <= seq;
}

// Waits for the work of all kinds and writers numbered before the call; work numbered later does
// not lengthen the wait. The caller's own work is covered once its producer call has returned,
// since the number is registered by then.
asio::awaitable<void> IndexTasks::wait_for_latest_persistent() {
  const std::uint64_t next = next_persistent_seq_.load();
  // Numbers start at 1, so a next number below 2 means that nothing was numbered yet.
  if (next < 2) co_return;
  const std::uint64_t latest = next - 1;
  urgent_persistent_work.notify_one();
  for (;;) {
    auto registration = persistent_progress.register_waiter();
    // Tested after registering, so that progress made in between still wakes the wait. After the
    // release this returns with work possibly still pending, so returning does not prove that the
    // work was applied.
    if (!has_pending_at_or_below(latest) || released_.load()) co_return;
    co_await registration.wait();
  }
}

// To be called only once everything of the kind up to `seq` is applied: the log may forget work up
// to the watermark, and a restart does not replay it.
void IndexTasks::raise_applied(PersistentKind kind, std::uint64_t seq) {
  functions::raise_to(applied_[index_of(kind)], seq);
}

// The kinds are read one after another, not as one snapshot. As watermarks only rise during a run,
// an older value merely leaves more work to replay.
Watermarks IndexTasks::applied_watermarks() const {
  Watermarks marks{};
  for (std::size_t kind = 0; kind < kPersistentKinds; ++kind) marks[kind] = applied_[kind].load();
  return marks;
}

// A queue adds to the group inside its push but subtracts after a pop has let go of its lock, so
// the depth may briefly include items already taken, and writers see the room a little later.
std::size_t IndexTasks::inmemory_depth() const { return inmemory_group_.items.load(std::memory_order_relaxed); }

std::size_t IndexTasks::persistent_depth() const { return persistent_group_.items.load(std::memory_order_relaxed); }

std::size_t IndexTasks::inmemory_records() const { return inmemory_group_.records.load(std::memory_order_relaxed); }

std::size_t IndexTasks::persistent_records() const {
  return persistent_group_.records.load(std::memory_order_relaxed);
}

std::size_t IndexTasks::total_depth() const { return inmemory_depth() + persistent_depth(); }

// Each queue is read separately, so while work moves the lengths need not add up to total_depth.
std::map<std::string, std::size_t> IndexTasks::queue_depths() const {
  return {
      {"add_kv_inmemory", queue_add_kv_inmemory.size()},
      {"remove_kv_inmemory", queue_remove_kv_inmemory.size()},
      {"add_timestamp_inmemory", queue_add_timestamp_inmemory.size()},
      {"remove_timestamp_inmemory", queue_remove_timestamp_inmemory.size()},
      {"add_schema_inmemory", queue_add_schema_inmemory.size()},
      {"remove_schema_inmemory", queue_remove_schema_inmemory.size()},
      {"add_kv_persistent", queue_add_kv_persistent.size()},
      {"remove_kv_persistent", queue_remove_kv_persistent.size()},
      {"add_timestamp_persistent", queue_add_timestamp_persistent.size()},
      {"remove_timestamp_persistent", queue_remove_timestamp_persistent.size()},
      {"add_schema_persistent", queue_add_schema_persistent.size()},
      {"remove_schema_persistent", queue_remove_schema_persistent.size()},
      {"add_global_keys_persistent", queue_add_global_keys_persistent.size()},
      {"remove_global_keys_persistent", queue_remove_global_keys_persistent.size()},
  };
}

root_persistent::PendingRegistrations IndexTasks::recover_from_wal(const IndexWal& wal) {
  const Watermarks marks = IndexWal::read_watermarks(wal.base_path());
  auto mark = [&](PersistentKind kind) { return marks[index_of(kind)]; };
  std::vector<std::uint64_t> replayed;
  replay(wal, PersistentKind::AddKv, mark(PersistentKind::AddKv), queue_add_kv_persistent, replayed);
  replay(wal, PersistentKind::RemoveKv, mark(PersistentKind::RemoveKv), queue_remove_kv_persistent, replayed);
  replay(wal, PersistentKind::AddTimestamp, mark(PersistentKind::AddTimestamp), queue_add_timestamp_persistent,
         replayed);
  replay(wal, PersistentKind::RemoveTimestamp, mark(PersistentKind::RemoveTimestamp),
         queue_remove_timestamp_persistent, replayed);
  replay(wal, PersistentKind::AddSchema, mark(PersistentKind::AddSchema), queue_add_schema_persistent, replayed);
  replay(wal, PersistentKind::RemoveSchema, mark(PersistentKind::RemoveSchema), queue_remove_schema_persistent,
         replayed);
  // Collects the volumes that replayed additions will register keys in. Removals register none and
  // are replayed without being noted.
  root_persistent::PendingRegistrations registrations;
  replay(wal, PersistentKind::AddGlobalKeys, mark(PersistentKind::AddGlobalKeys), queue_add_global_keys_persistent,
         replayed, [&](const GlobalKeysTask& task) { note_volumes(task, registrations); });
  replay(wal, PersistentKind::RemoveGlobalKeys, mark(PersistentKind::RemoveGlobalKeys),
         queue_remove_global_keys_persistent, replayed);

  // A kind without new work would otherwise report 0, and saving that would undo its recorded
  // progress.
  for (std::size_t kind = 0; kind < kPersistentKinds; ++kind) applied_[kind].store(marks[kind]);
  {
    std::lock_guard lock(pending_mutex_);
    // Here the numbers become pending after their items are queued, the reverse of
    // queue_persistent. That works only while no indexer is taking items yet.
    pending_persistent_.insert(replayed.begin(), replayed.end());
  }
  // The watermarks count too, since the log files behind them may have been cut. With a highest
  // watermark of 20 and 15 the highest replayed number, the next is 21; starting at 16 would give
  // new work numbers that a later replay takes for applied.
  std::uint64_t top = *std::max_element(marks.begin(), marks.end());
  for (const std::uint64_t seq : replayed) top = std::max(top, seq);
  // With no watermark and nothing replayed the counter keeps its starting value.
  if (top != 0) functions::raise_to(next_persistent_seq_, top + 1);
  return registrations;
}

}  // namespace kestrova::tasks::indexing
