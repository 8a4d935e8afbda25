#include "src/tasks/indexing/functions.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/runtime/runtime.hpp"
#include "src/flags/structure.hpp"
#include "src/tasks/indexing/log_target.hpp"
#include "src/tasks/indexing/structure.hpp"
#include "src/tasks/indexing/utils/index_tasks_operation_inmemory/functions.hpp"
#include "src/tasks/indexing/utils/index_tasks_operation_persistent/functions.hpp"
#include "src/tasks/indexing/wal.hpp"

namespace kestrova::tasks::indexing {

namespace {

using Clock = std::chrono::steady_clock;
namespace inmemory = utils::index_tasks_operation_inmemory;

std::string depths_text(const std::map<std::string, std::size_t>& depths) {
  std::string text = "{";
  for (const auto& [name, depth] : depths) {
    if (text.size() > 1) text += ", ";
    text += fmt::format("\"{}\": {}", name, depth);
  }
  return text + "}";
}

class BacklogWarning {
 public:
  explicit BacklogWarning(const IndexerPacing& pacing) : pacing_(pacing) {}

  void check(const IndexTasks& tasks) {
    const std::size_t depth = tasks.total_depth();
    if (depth < pacing_.backlog_warn_threshold) return;
    const auto now = Clock::now();
    if (last_ && std::chrono::floor<std::chrono::seconds>(now - *last_) < pacing_.backlog_warn_interval) return;
    LOG_WARN(kLogTarget,
             "index task queues backing up; producers are paying backpressure latency (PERF_TODO #3) "
             "total_depth={} depths={}",
             depth, depths_text(tasks.queue_depths()));
    last_ = now;
  }

 private:
  const IndexerPacing& pacing_;
  std::optional<Clock::time_point> last_;
};

bool has_inmemory_work(const IndexTasks& tasks) { return tasks.inmemory_depth() != 0; }
bool has_persistent_work(const IndexTasks& tasks) { return tasks.persistent_depth() != 0; }

asio::awaitable<void> run_inmemory_stage(const std::shared_ptr<root_inmemory_index::IndexInmemory>& index,
                                         const std::shared_ptr<const root_inmemory::RootInmemory>& records,
                                         const std::shared_ptr<IndexTasks>& tasks,
                                         const std::shared_ptr<runtime::AsyncSemaphore>& permits) {
  using namespace asio::experimental::awaitable_operators;
  auto schema = inmemory::process_schema_operations_inmemory(index, records, tasks, permits);
  auto timestamps = inmemory::process_timestamp_operations_inmemory(index, records, tasks, permits);
  auto kv = inmemory::process_index_operations_inmemory(index, records, tasks, permits);
  co_await (std::move(schema) && std::move(timestamps) && std::move(kv));
}

// The watermarks the log may go by. A pass flushes the indexes it wrote, but the records it checked the
// work against reach the disk with their databases' own flushes, later: a kill in between would leave
// entries for record states that the restart no longer has, and no work in the log to put them right.
// So the log forgets work only up to the watermarks read before the records were last synced, which is
// done at most once per interval; the work above them is replayed at the next start, where each entry it
// names is set as the record then stands.
class DurableWatermarks {
 public:
  explicit DurableWatermarks(std::chrono::milliseconds interval) : interval_(interval) {}

  asio::awaitable<Watermarks> read(const IndexTasks& tasks,
                                   utils::index_tasks_operation_persistent::PersistentIndexProcessors& persistent) {
    const auto now = Clock::now();
    if (synced_at_ && now - *synced_at_ < interval_) co_return marks_;
    const Watermarks applied = tasks.applied_watermarks();
    if (co_await persistent.sync_records()) {
      marks_ = applied;
      synced_at_ = now;
    }
    co_return marks_;
  }

 private:
  const std::chrono::milliseconds interval_;
  std::optional<Clock::time_point> synced_at_;
  Watermarks marks_{};
};

// Waits out the rest of the period, or less when a writer asks for its persistent work or a batch of
// in-memory work is waiting. The two waits that lose end without an exception: a busy indexer pauses
// hundreds of times a second.
asio::awaitable<void> pause(IndexTasks& tasks, Clock::duration rest) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, rest);
  auto urgent = tasks.urgent_persistent_work.notified_unless_cancelled();
  auto batch = tasks.inmemory_batch_waiting.notified_unless_cancelled();
  auto period_over = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_await (std::move(urgent) || std::move(batch) || std::move(period_over));
}

}  // namespace

asio::awaitable<void> record_progress(IndexWal& wal, const Watermarks& marks) {
  auto persisted = co_await runtime::run_blocking([&] { return wal.persist_watermarks(marks); });
  if (!persisted) LOG_ERROR(kLogTarget, "persist_watermarks: {}", persisted.error().to_string());
  co_await runtime::run_blocking([&] { wal.try_truncate_applied(marks); });
}

asio::awaitable<void> run_indexer(
    std::shared_ptr<root_inmemory_index::IndexInmemory> index_inmemory,
    std::shared_ptr<const root_inmemory::RootInmemory> records,
    std::shared_ptr<utils::index_tasks_operation_persistent::PersistentIndexProcessors> persistent,
    std::shared_ptr<IndexTasks> tasks, std::shared_ptr<runtime::AsyncSemaphore> permits,
    std::shared_ptr<flags::Flags> flags, IndexerPacing pacing) {
  BacklogWarning backlog(pacing);
  DurableWatermarks durable(pacing.record_sync_interval);
  for (;;) {
    const auto turn_start = Clock::now();
    backlog.check(*tasks);

    tasks->rearm_inmemory_batch();
    if (has_inmemory_work(*tasks)) co_await run_inmemory_stage(index_inmemory, records, tasks, permits);

    if (has_persistent_work(*tasks)) {
      co_await persistent->process(*tasks, *permits);
      tasks->persistent_progress.notify_waiters();
      if (tasks->wal) {
        const Watermarks marks = co_await durable.read(*tasks, *persistent);
        co_await record_progress(*tasks->wal, marks);
      }
    }

    // A turn that mended a stretch is followed by the next at once, until the mending is done. A stop
    // leaves the rest to the next start rather than wait for a stretch.
    bool mended = false;
    if (flags->global_flag()) mended = co_await persistent->mend();

    tasks->space_available.notify_waiters();
    if (!flags->global_flag()) {
      tasks->release_producers();
      co_return;
    }

    const auto elapsed = Clock::now() - turn_start;
    if (!mended && elapsed < pacing.period) co_await pause(*tasks, pacing.period - elapsed);
  }
}

}  // namespace kestrova::tasks::indexing
