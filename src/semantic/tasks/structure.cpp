/*
 * Hands embedding work from its producers to one consumer and tracks which numbered tasks are
 * unfinished. Live adds, live removes and backfills draw their numbers from one counter, and a
 * number stays pending until complete_live or complete_backfill reports it, not merely until its
 * task leaves a queue. Producers wait on space_available_, callers that need finished work wait on
 * progress_, and work_available_ signals new work. The lowest unfinished live number bounds the
 * watermarks, which checkpoint saves so that a restart recovers just the tasks above them.
 */
#include "src/semantic/tasks/structure.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrova_external_utils/functions/atomic_max.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/semantic/embed_wal/structure.hpp"
#include "src/semantic/log_target.hpp"

namespace kestrova::semantic::tasks {
namespace {

namespace g = static_values_global;

}  // namespace

EmbedTasks::Limits EmbedTasks::default_limits() {
  return {g::EMBED_QUEUE_CAPACITY, 16 * g::DEFAULT_EMBED_BATCH, std::chrono::seconds(g::DEFAULT_TIMEOUT)};
}

EmbedTasks::EmbedTasks(Limits limits) : limits_(limits) {}

EmbedTasks::~EmbedTasks() = default;

std::size_t EmbedTasks::restore(embed_wal::RecoveredTasks recovered, Watermarks applied) {
  applied_add_.store(applied.add);
  applied_remove_.store(applied.remove);
  const std::size_t count = recovered.adds.size() + recovered.removes.size();
  {
    // Numbers are made pending before the tasks are queued; the other way round, a task could be
    // completed first and its number then stay pending for good.
    std::lock_guard lock(live_lock_);
    for (const AddTask& task : recovered.adds) pending_live_.insert(task.seq);
    for (const RemoveTask& task : recovered.removes) pending_live_.insert(task.seq);
    // New numbers must lie above the recovered ones, or completing one task would also clear
    // another with the same number. With 41 as the highest, the next is 42; 0 means none was
    // found.
    if (recovered.highest_seq != 0) next_seq_ = std::max(next_seq_, recovered.highest_seq + 1);
  }
  for (AddTask& task : recovered.adds) add_queue_.push(std::move(task));
  for (RemoveTask& task : recovered.removes) remove_queue_.push(std::move(task));
  return count;
}

asio::awaitable<void> EmbedTasks::acquire_slot() {
  for (;;) {
    // Registered before the condition is checked, so a notification arriving between the check and
    // the wait is not lost. The other wait loops here follow the same order.
    auto registration = space_available_.register_waiter();
    // Without a consumer nothing would free a slot, so callers pass at once instead of waiting.
    if (!consumer_registered() || live_depth() < limits_.capacity) co_return;
    co_await registration.wait();
  }
}

std::uint64_t EmbedTasks::take_live_seq(bool& queued) {
  // The answer is handed back so that the caller acts on the same decision that chose the set: a
  // parked number must not reach a queue.
  queued = consumer_registered();
  std::lock_guard lock(live_lock_);
  const std::uint64_t seq = next_seq_++;
  (queued ? pending_live_ : parked_).insert(seq);
  return seq;
}

asio::awaitable<void> EmbedTasks::add_task(SharedText store, SharedText keyspace, Key key, std::string text) {
  co_await acquire_slot();
  bool queued = false;
  AddTask task{take_live_seq(queued), std::move(store), std::move(keyspace), key, std::move(text)};
  // Logged before it is queued, so the consumer cannot finish a task the log has not been given. A
  // parked task is logged too, which lets a later start recover it.
  if (wal_) wal_->append_add(task);
  if (!queued) co_return;
  add_queue_.push(std::move(task));
  work_available_.notify_one();
}

asio::awaitable<void> EmbedTasks::remove_task(SharedText store, SharedText keyspace, Key key) {
  co_await acquire_slot();
  bool queued = false;
  RemoveTask task{take_live_seq(queued), std::move(store), std::move(keyspace), key};
  // Same order as in add_task: the log first, then the queue.
  if (wal_) wal_->append_remove(task);
  if (!queued) co_return;
  remove_queue_.push(std::move(task));
  work_available_.notify_one();
}

asio::awaitable<std::uint64_t> EmbedTasks::add_backfill_task(SharedText store, SharedText keyspace, Key key,
                                                             std::string text) {
  for (;;) {
    auto registration = space_available_.register_waiter();
    // Tests for a stopped consumer, not a missing one: before the consumer registers, backfills
    // may already fill the queue up to the budget.
    if (consumer_stopped()) co_return 0;  // not queued: the caller sees consumer_stopped()
    if (backfill_queue_.size() < limits_.backfill_budget) break;
    co_await registration.wait();
  }
  std::uint64_t seq = 0;
  {
    // Both locks are held so that backfill numbers become pending in the order they are issued.
    // Code needing both must take live_lock_ first, or it could deadlock with this.
    std::lock_guard live(live_lock_);
    seq = next_seq_++;
    std::lock_guard backfill(backfill_lock_);
    pending_backfill_.insert(seq);
  }
  backfill_queue_.push(BackfillTask{seq, std::move(store), std::move(keyspace), key, std::move(text)});
  work_available_.notify_one();
  co_return seq;
}

bool EmbedTasks::has_pending_at_or_below(std::uint64_t seq) const {
  std::lock_guard lock(live_lock_);
  // The set is ordered, so its lowest number alone decides.
  return !pending_live_.empty() && *pending_live_.begin() <= seq;
}

asio::awaitable<void> EmbedTasks::wait_for_latest_live() {
  std::uint64_t target = 0;
  {
    std::lock_guard lock(live_lock_);
    // The last number issued so far; later tasks do not prolong the wait. With next_seq_ at 58 the
    // target is 57: a pending 55 is waited for, a pending 60 is not.
    target = next_seq_ - 1;
  }
  // Created once outside the loop, so the limit covers the whole wait and does not restart at each
  // wake-up.
  asio::steady_timer deadline(co_await asio::this_coro::executor, limits_.live_wait_limit);
  for (;;) {
    auto registration = progress_.register_waiter();
    if (!consumer_registered() || !has_pending_at_or_below(target)) co_return;
    work_available_.notify_one();
    using namespace asio::experimental::awaitable_operators;
    // Whichever finishes first cancels the other; index 1 means the timer won. as_tuple makes the
    // timer return its error code instead of throwing.
    const auto woken =
        co_await (registration.wait() || deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (woken.index() == 1) {
      LOG_WARN(kLogTarget, "semantic index wait gave up after {} ms with {} live tasks pending",
               limits_.live_wait_limit.count(), pending_live());
      co_return;
    }
  }
}

asio::awaitable<void> EmbedTasks::wait_for_backfill_seq(std::uint64_t seq) {
  for (;;) {
    auto registration = progress_.register_waiter();
    if (consumer_stopped()) co_return;
    {
      std::lock_guard lock(backfill_lock_);
      // Waits for earlier backfills as well: with 7 and 9 pending, a wait for 8 lasts until 7 is
      // done.
      if (pending_backfill_.empty() || *pending_backfill_.begin() > seq) co_return;
    }
    co_await registration.wait();
  }
}

void EmbedTasks::register_consumer() { consumer_registered_.store(true); }

void EmbedTasks::unregister_consumer() {
  // Both flags change before the notifications, because woken waiters test them again and would
  // otherwise go back to sleep.
  consumer_registered_.store(false);
  consumer_stopped_.store(true);
  space_available_.notify_waiters();
  progress_.notify_waiters();
}

void EmbedTasks::complete_live(std::span<const std::uint64_t> seqs) {
  {
    std::lock_guard lock(live_lock_);
    for (const std::uint64_t seq : seqs) pending_live_.erase(seq);
  }
  // Sent after the lock is released, so woken waiters can take it at once to check the pending
  // set.
  progress_.notify_waiters();
}

void EmbedTasks::complete_backfill(std::span<const std::uint64_t> seqs) {
  {
    std::lock_guard lock(backfill_lock_);
    for (const std::uint64_t seq : seqs) pending_backfill_.erase(seq);
  }
  progress_.notify_waiters();
}

Watermarks EmbedTasks::advance_watermarks() {
  std::uint64_t floor = 0;
  {
    std::lock_guard lock(live_lock_);
    floor = next_seq_ - 1;
    // Everything below the lowest unfinished number is done. With next_seq_ at 21 and 15 and 18
    // pending, the floor is 14; a parked 12 lowers it to 11. Backfills do not count, as they are
    // not written to the log.
    if (!pending_live_.empty()) floor = std::min(floor, *pending_live_.begin() - 1);
    if (!parked_.empty()) floor = std::min(floor, *parked_.begin() - 1);
  }
  // One floor serves both kinds because they share the counter; raise_to keeps a mark from moving
  // backwards.
  functions::raise_to(applied_add_, floor);
  functions::raise_to(applied_remove_, floor);
  return applied();
}

void EmbedTasks::checkpoint() {
  const Watermarks marks = advance_watermarks();
  // Without a log the marks still advance in memory, but there is nothing to save or truncate.
  if (!wal_) return;
  // If saving fails, the earlier marks remain, and a restart may recover finished tasks the log
  // still holds.
  if (auto saved = wal_->persist_watermarks(marks); !saved) {
    LOG_ERROR(kLogTarget, "embed WAL persist_watermarks: {}", saved.error().to_string());
  }
  wal_->try_truncate_applied(marks);
}

std::size_t EmbedTasks::pending_live() const {
  std::lock_guard lock(live_lock_);
  return pending_live_.size();
}

}  // namespace kestrova::semantic::tasks
