#include "kestrova_external_utils/runtime/runtime.hpp"

#include <atomic>
#include <typeinfo>

#include <asio.hpp>

#include "kestrova_external_utils/logging/log.hpp"

namespace kestrova::runtime {

namespace {

constexpr std::string_view kLogTarget = "kestrova_external_utils::runtime";

struct WorkerGroup;

// One worker: an io_context run by exactly one thread (the concurrency hint lets asio keep handlers that
// the thread posts to itself in a private queue, without locking or waking anyone).
class WorkerContext final : public asio::io_context {
 public:
  explicit WorkerContext(WorkerGroup& workers) : asio::io_context(1), group(workers) {}

  // Shuts the services down, destroying every handler and I/O operation still held, while leaving the
  // services themselves in place; asio allows I/O objects to be destroyed after that.
  void shut_down_services() { shutdown(); }

  WorkerGroup& group;
};

// Everything a runtime's workers share.
struct WorkerGroup {
  explicit WorkerGroup(std::size_t blocking_threads) : pool(std::in_place, blocking_threads) {}

  asio::any_io_executor next() {
    const std::size_t index = turn.fetch_add(1, std::memory_order_relaxed) % workers.size();
    return workers[index]->get_executor();
  }

  std::vector<std::unique_ptr<WorkerContext>> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::optional<asio::thread_pool> pool;  // until shutdown
  std::atomic<std::size_t> turn{0};
};

// Marks an execution context as a runtime worker's.
class WorkerTag final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit WorkerTag(asio::execution_context& context) : asio::execution_context::service(context) {}

  WorkerContext* worker = nullptr;  // set before the worker runs

 private:
  void shutdown() override {}
};

// The worker whose thread this is; null on any other thread.
thread_local WorkerContext* this_thread_worker = nullptr;

// The worker `executor` belongs to, or null for any other executor. The common case, the calling thread's
// own worker, needs no lookup in the context's service registry.
WorkerContext* worker_of(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (this_thread_worker != nullptr && &context == static_cast<asio::execution_context*>(this_thread_worker)) {
    return this_thread_worker;
  }
  if (!asio::has_service<WorkerTag>(context)) return nullptr;
  return asio::use_service<WorkerTag>(context).worker;
}

void run_worker(WorkerContext& worker) {
  this_thread_worker = &worker;
  for (;;) {
    try {
      worker.run();
      return;
    } catch (const std::exception& e) {
      LOG_ERROR(kLogTarget, "a runtime task escaped with an exception: {}", e.what());
    }
  }
}

// The executor under any strands wrapping `executor`.
asio::any_io_executor unstranded(asio::any_io_executor executor) {
  using Strand = asio::strand<asio::any_io_executor>;
  // target<T>() does not check the type it casts to: ask target_type() first.
  while (executor.target_type() == typeid(Strand)) {
    asio::any_io_executor inner = executor.target<Strand>()->get_inner_executor();  // copied out first
    executor = std::move(inner);
  }
  return executor;
}

}  // namespace

struct Runtime::Contexts : WorkerGroup {
  using WorkerGroup::WorkerGroup;
};

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(std::size_t workers,
                                                                     std::size_t blocking_threads) {
  if (workers == 0) return std::unexpected("the runtime needs at least one worker thread");
  if (blocking_threads == 0) return std::unexpected("the runtime needs at least one blocking thread");
  if (blocking_threads > 2 * workers) {
    return std::unexpected(fmt::format("the blocking pool may have at most {} threads (twice the {} workers), not {}",
                                       2 * workers, workers, blocking_threads));
  }
  std::unique_ptr<Runtime> runtime(new Runtime(workers));
  try {
    runtime->contexts_ = std::make_unique<Contexts>(blocking_threads);
    auto& contexts = *runtime->contexts_;
    for (std::size_t i = 0; i < workers; ++i) {
      auto& worker = *contexts.workers.emplace_back(std::make_unique<WorkerContext>(contexts));
      asio::use_service<WorkerTag>(worker).worker = &worker;
      contexts.keep_running.emplace_back(worker.get_executor());
      // asio builds a service on its first use; when two threads race to build the signal service, the
      // loser's destructor unregisters the process-wide signal pipe and no signal is delivered again.
      // Building it here, before any worker runs, leaves nothing to race.
      asio::signal_set first_use(worker);
    }
    for (auto& worker : contexts.workers) {
      runtime->workers_.emplace_back([&worker = *worker] { run_worker(worker); });
    }
  } catch (const std::exception& e) {
    runtime->shutdown();
    return std::unexpected(fmt::format("the runtime cannot be started: {}", e.what()));
  }
  return runtime;
}

Runtime::Runtime(std::size_t workers) : worker_count_(workers) {}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const {
  std::lock_guard lock(mutex_);
  return contexts_->workers.front()->get_executor();
}

std::optional<asio::any_io_executor> Runtime::running_executor() const {
  std::lock_guard lock(mutex_);
  if (!contexts_) return std::nullopt;
  return contexts_->workers.front()->get_executor();
}

bool Runtime::in_runtime_thread() const {
  std::lock_guard lock(mutex_);
  if (!contexts_) return false;
  if (this_thread_worker != nullptr && &this_thread_worker->group == contexts_.get()) return true;
  return contexts_->pool && contexts_->pool->get_executor().running_in_this_thread();
}

void Runtime::shutdown() {
  std::unique_ptr<Contexts> contexts;
  {
    std::lock_guard lock(mutex_);
    contexts = std::move(contexts_);
  }
  if (!contexts) return;
  contexts->keep_running.clear();
  for (auto& worker : contexts->workers) worker->stop();
  for (auto& thread : workers_) {
    if (thread.joinable()) thread.join();
  }
  workers_.clear();
  // Blocking work already running ends first; what it resumes, and the jobs dropped unstarted, land in
  // the workers' queues, which are emptied below.
  contexts->pool->stop();
  contexts->pool->join();
  contexts->pool.reset();
  // A task's frame may hold objects of other workers (a permit, a join, a connection accepted for
  // another worker), and destroying it may queue work on a worker already shut down. A second round
  // destroys what such late work queued, while every worker's services still exist; only then are the
  // contexts themselves destroyed.
  for (int round = 0; round < 2; ++round) {
    for (auto& worker : contexts->workers) worker->shut_down_services();
  }
  contexts.reset();
}

asio::any_io_executor next_worker(const asio::any_io_executor& executor) {
  if (WorkerContext* worker = worker_of(unstranded(executor))) return worker->group.next();
  return executor;
}

std::size_t worker_count(const asio::any_io_executor& executor) {
  if (WorkerContext* worker = worker_of(unstranded(executor))) return worker->group.workers.size();
  return 1;
}

asio::awaitable<void> yield_to_queued() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

namespace detail {

asio::any_io_executor task_executor(const asio::any_io_executor& executor) {
  asio::any_io_executor base = unstranded(executor);
  if (worker_of(base) != nullptr) return base;
  return asio::make_strand(std::move(base));
}

asio::awaitable<void> run_on_blocking_pool(BlockingJob job) {
  const auto caller = co_await asio::this_coro::executor;
  WorkerContext* worker = worker_of(unstranded(caller));
  if (worker == nullptr || !worker->group.pool) throw asio::system_error(asio::error::operation_not_supported);
  auto pool = worker->group.pool->get_executor();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(pool, [job, handler = std::move(handler), work = std::move(work)]() mutable {
          job.run(job.context);
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, std::move(handler));
        });
      },
      asio::use_awaitable);
}

}  // namespace detail

}  // namespace kestrova::runtime
