// EmbedTasks: the hand-over point between the producers of embedding work and the embedder worker. The
// write and delete hooks queue live add and remove tasks (each appended to the write-ahead log first),
// backfill queues backfill tasks (not logged); the worker, the one consumer, pops them in cycles, marks
// them finished and checkpoints the watermarks.
//
// Every task carries a number from one counter (0 is never issued). Unfinished live numbers are held in
// one pending set, unfinished backfill numbers in another; waiters use the sets to learn when everything
// queued up to a point is indexed. A live watermark is the highest number below which every live task is
// finished, so a crash never skips a task that finished out of order before it.
//
// Producers never wait on work nothing will drain: while no consumer is registered, live tasks go to the
// log only (they are replayed at the next start and hold the watermarks back until then), producers are
// not slowed down, and the wait for the search index returns at once.
//
// Notifications: space_available and progress wake every waiter registered before the wake-up;
// work_available wakes one waiter and keeps one wake-up for the next wait when nobody waits.
// Thread-safety: every member may be called from any thread; the pop_* members belong to the consumer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>

#include <asio/awaitable.hpp>

#include "kestrova_external_utils/runtime/notify.hpp"
#include "src/semantic/tasks/items.hpp"
#include "src/tasks/fifo_queue.hpp"
#include "src/tasks/wake_signal.hpp"

namespace kestrova::semantic::embed_wal {
class EmbedWal;
struct RecoveredTasks;
}  // namespace kestrova::semantic::embed_wal

namespace kestrova::semantic::tasks {

class EmbedTasks {
 public:
  struct Limits {
    std::size_t capacity;         // bound on the live queues together
    std::size_t backfill_budget;  // bound on the backfill queue
    // How long wait_for_latest_live waits at most.
    std::chrono::milliseconds live_wait_limit;
  };
  // EMBED_QUEUE_CAPACITY, 16 × DEFAULT_EMBED_BATCH and DEFAULT_TIMEOUT seconds.
  static Limits default_limits();

  explicit EmbedTasks(Limits limits = default_limits());
  EmbedTasks(const EmbedTasks&) = delete;
  EmbedTasks& operator=(const EmbedTasks&) = delete;
  ~EmbedTasks();

  // ---- Set-up (start-up only, before any producer or consumer runs). ----

  void attach_wal(std::shared_ptr<embed_wal::EmbedWal> wal) { wal_ = std::move(wal); }
  const std::shared_ptr<embed_wal::EmbedWal>& wal() const { return wal_; }
  // Queues the tasks read back from the log under their old numbers (not logged again), takes the
  // watermarks as applied and numbers new tasks above the highest number seen. Returns how many tasks
  // it queued.
  std::size_t restore(embed_wal::RecoveredTasks recovered, Watermarks applied);

  // ---- Producers. ----

  // Returns when the live queues together hold fewer than `capacity` tasks, or at once while no
  // consumer is registered.
  asio::awaitable<void> acquire_slot();
  asio::awaitable<void> add_task(SharedText store, SharedText keyspace, Key key, std::string text);
  asio::awaitable<void> remove_task(SharedText store, SharedText keyspace, Key key);
  // Waits while the backfill queue holds `backfill_budget` tasks; returns the task's number.
  asio::awaitable<std::uint64_t> add_backfill_task(SharedText store, SharedText keyspace, Key key, std::string text);

  // Returns when every live task queued before the call is finished, nudging the consumer while it
  // waits; at once when no consumer is registered; and after `live_wait_limit` at the latest (logged).
  asio::awaitable<void> wait_for_latest_live();
  // Returns when no backfill task numbered at or below `seq` is pending.
  asio::awaitable<void> wait_for_backfill_seq(std::uint64_t seq);

  // ---- The consumer. ----

  // The consumer announces itself before its first pop and withdraws when it ends (waking every waiter,
  // which then stops waiting for it).
  void register_consumer();
  void unregister_consumer();
  bool consumer_registered() const { return consumer_registered_.load(); }
  // True once the worker has stopped (shutdown): backfill producers stop waiting for it and leave their
  // keyspace pending, to resume at the next start.
  bool consumer_stopped() const { return consumer_stopped_.load(); }

  std::optional<AddTask> pop_add() { return add_queue_.pop(); }
  std::optional<RemoveTask> pop_remove() { return remove_queue_.pop(); }
  std::optional<BackfillTask> pop_backfill() { return backfill_queue_.pop(); }

  // Marks tasks finished (numbers not pending are ignored) and wakes the progress waiters.
  void complete_live(std::span<const std::uint64_t> seqs);
  void complete_backfill(std::span<const std::uint64_t> seqs);
  // Raises both live watermarks to the highest number below which every live task is finished (never
  // lowering them) and returns them.
  Watermarks advance_watermarks();
  // advance_watermarks, then, with a log, saves them ("embed WAL persist_watermarks: {}" on failure) and
  // cuts the log files whose tasks are all applied. Blocks on file I/O: call it on the blocking pool.
  void checkpoint();
  // The worker calls this after every cycle: producers waiting for room look again.
  void notify_space_available() { space_available_.notify_waiters(); }

  // ---- Readings. ----

  Watermarks applied() const { return {applied_add_.load(), applied_remove_.load()}; }
  std::size_t live_depth() const { return add_queue_.size() + remove_queue_.size(); }
  std::size_t add_depth() const { return add_queue_.size(); }
  std::size_t remove_depth() const { return remove_queue_.size(); }
  std::size_t backfill_depth() const { return backfill_queue_.size(); }
  std::size_t pending_live() const;

  // The worker's own counters, reported by the status command.
  std::atomic<std::uint64_t> applied_backfill{0};
  std::atomic<std::uint64_t> backfill_in_flight{0};

  // The consumer waits on this between cycles; producers raise it.
  runtime::Notify& work_available() { return work_available_; }
  ::kestrova::tasks::WakeSignal& progress() { return progress_; }

 private:
  // Takes the next number; pending when a consumer will see the task, else parked (held until restart).
  std::uint64_t take_live_seq(bool& queued);
  bool has_pending_at_or_below(std::uint64_t seq) const;

  const Limits limits_;
  std::shared_ptr<embed_wal::EmbedWal> wal_;
  std::atomic<bool> consumer_registered_{false};
  std::atomic<bool> consumer_stopped_{false};

  ::kestrova::tasks::FifoQueue<AddTask> add_queue_;
  ::kestrova::tasks::FifoQueue<RemoveTask> remove_queue_;
  ::kestrova::tasks::FifoQueue<BackfillTask> backfill_queue_;

  mutable std::mutex live_lock_;  // guards next_seq_, pending_live_ and parked_; taken before backfill_lock_
  std::uint64_t next_seq_ = 1;
  std::set<std::uint64_t> pending_live_;
  std::set<std::uint64_t> parked_;  // logged while no consumer ran: replayed at the next start only
  mutable std::mutex backfill_lock_;
  std::set<std::uint64_t> pending_backfill_;

  std::atomic<std::uint64_t> applied_add_{0};
  std::atomic<std::uint64_t> applied_remove_{0};

  ::kestrova::tasks::WakeSignal space_available_;
  runtime::Notify work_available_;
  ::kestrova::tasks::WakeSignal progress_;
};

}  // namespace kestrova::semantic::tasks
