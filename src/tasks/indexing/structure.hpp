// IndexTasks: the one queue set through which every index change passes. Writes, deletes, the expiry
// sweep and snapshot loading queue index work here; the indexer drains it in the background.
//
// Two groups, bounded separately: producers wait while their group is full (the back-pressure of the
// whole write path), and the indexer wakes them at the end of each turn. A group is full at
// INDEX_QUEUE_CAPACITY items, or at `record_capacity` records over its items, whichever comes first: one
// item of a bulk write carries thousands of records, so a bound on items alone would let a group hold
// hundreds of millions of records, and the memory they take, under a steady stream of bulk writes.
// A batch of in-memory items asks the indexer for a turn before its period is out.
// The bound is a threshold, not a hard size: producers that pass the check together may exceed it by
// their number. The in-memory group is volatile. Each persistent item takes a sequence number, is
// appended to the write-ahead log (when one is attached) and then queued, and stays pending until a
// processor completes it; within one kind, sequence order, log order and queue order agree, which lets
// the applied watermark of a kind stand for everything at or below it. Persistent producers never wait:
// a write's record is already stored when its index work is produced, and a kill while that work waited
// for room would lose it. The writer waits for room once, after it has queued all of its work
// (acquire_persistent_slot), so the group still bounds the persistent writes.
//
// One instance per process, shared by pointer. Producers, the waits and the depth readings may be called
// from any task; the queues are drained by the indexer's processors alone.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/functions/adaptive_mutex.hpp"
#include "kestrova_external_utils/runtime/notify.hpp"
#include "src/root_persistent/pending_registrations.hpp"
#include "src/tasks/fifo_queue.hpp"
#include "src/tasks/indexing/items.hpp"
#include "src/tasks/wake_signal.hpp"

namespace kestrova::tasks::indexing {

class IndexWal;

class IndexTasks {
 public:
  // The records a group may hold before its producers wait. Besides the memory (a few MiB a group), it
  // bounds an indexer turn, which takes what the queues hold and always finishes: a stop waits for it.
  static constexpr std::size_t kRecordCapacity = std::size_t{1} << 16;

  // Empty queues, sequence numbers from 1, watermarks 0, no log; both item capacities
  // INDEX_QUEUE_CAPACITY, both groups bounded at `record_capacity` records.
  explicit IndexTasks(std::size_t record_capacity = kRecordCapacity);
  IndexTasks(const IndexTasks&) = delete;
  IndexTasks& operator=(const IndexTasks&) = delete;

  // ---- Producers. An in-memory producer waits for room in its group, then queues without suspending
  // again: one abandoned while it waits leaves no trace, and one that got its room always finishes. A
  // persistent producer numbers, logs and queues at once, without suspending; its writer then waits for
  // room itself. None fails; a record the log cannot take is logged there and the item is still
  // queued. ----

  asio::awaitable<void> add_task_for_kv(SharedText store, SharedText keyspace,
                                        std::vector<std::optional<IndexValue>> values, std::vector<Key> keys,
                                        bool persistent);
  asio::awaitable<void> remove_task_for_kv(SharedText store, SharedText keyspace,
                                           std::vector<std::optional<IndexValue>> values, std::vector<Key> keys,
                                           bool persistent);
  // A persistent timestamp item none of whose records has a timestamp field changes no entry and is
  // dropped at once (not numbered, logged or queued).
  asio::awaitable<void> add_task_for_timestamps(SharedText store, SharedText keyspace,
                                                std::vector<std::optional<TimestampMap>> timestamps,
                                                std::vector<Key> keys, bool persistent);
  asio::awaitable<void> remove_task_for_timestamps(SharedText store, SharedText keyspace,
                                                   std::vector<std::optional<TimestampMap>> timestamps,
                                                   std::vector<Key> keys, bool persistent);
  // `schemas` holds one name per key, or a single name for every key.
  asio::awaitable<void> add_task_for_schema(SharedText store, SharedText keyspace, std::vector<std::string> schemas,
                                            std::vector<Key> keys, bool persistent);
  asio::awaitable<void> remove_task_for_schema(SharedText store, SharedText keyspace,
                                               std::vector<std::optional<std::string>> schemas, std::vector<Key> keys,
                                               bool persistent);
  // Persistent keyspaces only.
  asio::awaitable<void> add_task_for_global_keys(SharedText store, SharedText keyspace, std::vector<Key> keys);
  asio::awaitable<void> remove_task_for_global_keys(SharedText store, SharedText keyspace, std::vector<Key> keys);

  // ---- Room in a group. ----

  // Return once the group holds fewer items than its capacity and fewer records than record_capacity,
  // or once the producers are released. No time limit. A persistent writer calls the second after it
  // has queued all the work of its write.
  asio::awaitable<void> acquire_inmemory_slot();
  asio::awaitable<void> acquire_persistent_slot();
  // From now on no producer waits for room, and those waiting go on; nor does a writer wait for its
  // persistent work. Called by the indexer as it ends: a write still in flight then logs its work
  // (replayed at the next start) and answers, instead of waiting for a turn that never comes.
  void release_producers();

  // ---- Persistent progress. ----

  // Marks a sequence number pending.
  void register_persistent(std::uint64_t seq);
  // Takes the numbers out of the pending set (applied or skipped alike) and, when at least one was
  // pending, wakes the writers waiting for their work.
  void complete_persistent_many(std::vector<std::uint64_t> seqs);
  // Returns once every persistent item numbered before the call has completed; at once when none was
  // ever numbered; and once the producers are released, whatever is still pending then (the indexer has
  // ended). Makes the indexer start its next turn at once. No other time limit.
  asio::awaitable<void> wait_for_latest_persistent();
  // True while some pending number is at or below `seq`.
  bool has_pending_at_or_below(std::uint64_t seq);
  // The number the next persistent item will take.
  std::uint64_t next_persistent_seq() const { return next_persistent_seq_.load(); }

  // Raises the kind's applied watermark to `seq` when that is higher (it never decreases).
  void raise_applied(PersistentKind kind, std::uint64_t seq);
  std::uint64_t applied(PersistentKind kind) const { return applied_[index_of(kind)].load(); }
  // The eight applied watermarks, each read once, in kind order.
  Watermarks applied_watermarks() const;

  // ---- Depths. Each queue's length is exact for that queue; a group's is the sum of its queues', kept as
  // items come and go (one read, which every producer makes before it queues). ----

  std::size_t total_depth() const;
  std::size_t inmemory_depth() const;
  std::size_t persistent_depth() const;
  // The records the group's items carry (an item counts at least one).
  std::size_t inmemory_records() const;
  std::size_t persistent_records() const;
  // The 14 queues by name ("add_kv_inmemory", ..., "remove_global_keys_persistent").
  std::map<std::string, std::size_t> queue_depths() const;

  // ---- Start-up. ----

  // Queues again the records of `wal` above the watermarks its directory records (kinds in order, file
  // order within a kind, not waiting for room), makes them pending, takes the watermarks over and moves
  // the next sequence number past everything seen. Call once, before the set is shared. Logs nothing
  // itself. Returns the volumes whose keys the queued registrations name: none of their registrations
  // was applied when their global-keys trees are missing, so the replay fills those trees, and start-up
  // need not rebuild them.
  root_persistent::PendingRegistrations recover_from_wal(const IndexWal& wal);

  // ---- The queues, popped by the processors. ----

  FifoQueue<Numbered<KvTask>> queue_add_kv_inmemory{&inmemory_group_, &records_of};
  FifoQueue<Numbered<KvTask>> queue_remove_kv_inmemory{&inmemory_group_, &records_of};
  FifoQueue<Numbered<TimestampTask>> queue_add_timestamp_inmemory{&inmemory_group_, &records_of};
  FifoQueue<Numbered<TimestampTask>> queue_remove_timestamp_inmemory{&inmemory_group_, &records_of};
  FifoQueue<Numbered<SchemaAddTask>> queue_add_schema_inmemory{&inmemory_group_, &records_of};
  FifoQueue<Numbered<SchemaRemoveTask>> queue_remove_schema_inmemory{&inmemory_group_, &records_of};
  FifoQueue<Numbered<KvTask>> queue_add_kv_persistent{&persistent_group_, &records_of};
  FifoQueue<Numbered<KvTask>> queue_remove_kv_persistent{&persistent_group_, &records_of};
  FifoQueue<Numbered<TimestampTask>> queue_add_timestamp_persistent{&persistent_group_, &records_of};
  FifoQueue<Numbered<TimestampTask>> queue_remove_timestamp_persistent{&persistent_group_, &records_of};
  FifoQueue<Numbered<SchemaAddTask>> queue_add_schema_persistent{&persistent_group_, &records_of};
  FifoQueue<Numbered<SchemaRemoveTask>> queue_remove_schema_persistent{&persistent_group_, &records_of};
  FifoQueue<Numbered<GlobalKeysTask>> queue_add_global_keys_persistent{&persistent_group_, &records_of};
  FifoQueue<Numbered<GlobalKeysTask>> queue_remove_global_keys_persistent{&persistent_group_, &records_of};

  // The log; null when it could not be opened at start-up. Set before the set is shared.
  std::shared_ptr<IndexWal> wal;

  const std::size_t capacity_inmemory;
  const std::size_t capacity_persistent;
  const std::size_t record_capacity;

  // Woken when pending numbers complete, and by the indexer after each turn with persistent work.
  WakeSignal persistent_progress;
  // Woken by the indexer at the end of every turn; producers waiting for room re-check it.
  WakeSignal space_available;
  // Starts the indexer's next turn at once; a wake-up while the indexer is busy is kept for its next wait.
  runtime::Notify urgent_persistent_work;

  // In-memory items that are worth a turn of their own: once the group holds this many, the indexer's next
  // turn starts at once (through inmemory_batch_waiting, which keeps a wake-up like the urgent one), so
  // records written at a high rate reach the indexes within milliseconds while a trickle is still gathered
  // a period at a time.
  static constexpr std::size_t kInmemoryBatch = 256;
  runtime::Notify inmemory_batch_waiting;
  // Called by the indexer as a turn takes the in-memory work: the next batch signals again.
  void rearm_inmemory_batch() { inmemory_batch_signalled_.store(false, std::memory_order_relaxed); }

 private:
  template <typename Item>
  asio::awaitable<void> queue_work(Item item, bool persistent, FifoQueue<Numbered<Item>>& inmemory_queue,
                                   FifoQueue<Numbered<Item>>& persistent_queue, PersistentKind kind);
  template <typename Item>
  asio::awaitable<void> queue_inmemory(FifoQueue<Numbered<Item>>& queue, Item item);
  template <typename Item>
  void queue_persistent(PersistentKind kind, FifoQueue<Numbered<Item>>& queue, Item item);
  asio::awaitable<void> acquire_slot(const QueueGroup& group, std::size_t capacity);
  bool has_room(const QueueGroup& group, std::size_t capacity) const;

  template <typename Item>
  static std::size_t records_of(const Numbered<Item>& numbered) {
    return numbered.item.keys.size();
  }

  // What the in-memory and the persistent queues hold, each group's queues together.
  QueueGroup inmemory_group_;
  QueueGroup persistent_group_;
  std::atomic<std::uint64_t> next_persistent_seq_{1};
  // Orders in-memory additions against removals of the same records.
  std::atomic<std::uint64_t> next_inmemory_order_{1};
  std::atomic<bool> released_{false};
  // Set by the producer whose item completed a batch, until the indexer's next turn.
  std::atomic<bool> inmemory_batch_signalled_{false};
  // Held from taking a kind's sequence number until its item is queued, so that sequence, log and queue
  // order agree within the kind. Taken before pending_mutex_ and the log's file locks, never after.
  std::array<functions::AdaptiveMutex, kPersistentKinds> kind_order_;
  functions::AdaptiveMutex pending_mutex_;
  std::set<std::uint64_t> pending_persistent_;
  std::array<std::atomic<std::uint64_t>, kPersistentKinds> applied_{};
};

}  // namespace kestrova::tasks::indexing
