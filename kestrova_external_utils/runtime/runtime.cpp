#include "kestrova_external_utils/runtime/runtime.hpp"

#include <typeinfo>

#include "kestrova_external_utils/logging/log.hpp"

namespace kestrova::runtime {

namespace {

constexpr std::string_view kLogTarget = "kestrova_external_utils::runtime";

// Lets run_blocking find the blocking pool from a coroutine's executor alone.
class BlockingPoolService final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit BlockingPoolService(asio::execution_context& context) : asio::execution_context::service(context) {}

  void set(asio::thread_pool::executor_type pool) { pool_.emplace(std::move(pool)); }
  const std::optional<asio::thread_pool::executor_type>& pool() const { return pool_; }

 private:
  void shutdown() override {}

  std::optional<asio::thread_pool::executor_type> pool_;  // set once, before any worker starts
};

}  // namespace

// Declared in destruction order: the pool goes first, while the io_context its jobs resume on still
// exists; the io_context last, destroying every task still suspended.
struct Runtime::Contexts {
  explicit Contexts(std::size_t blocking_threads) : pool(blocking_threads) {}

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running{io.get_executor()};
  asio::thread_pool pool;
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
    asio::use_service<BlockingPoolService>(contexts.io).set(contexts.pool.get_executor());
    // asio builds a service on its first use; when two threads race to build the signal service, the
    // loser's destructor unregisters the process-wide signal pipe and no signal is delivered again.
    // Building it here, before any worker runs, leaves nothing to race.
    { asio::signal_set first_use(contexts.io); }
    for (std::size_t i = 0; i < workers; ++i) {
      runtime->workers_.emplace_back([&io = contexts.io] {
        for (;;) {
          try {
            io.run();
            return;
          } catch (const std::exception& e) {
            LOG_ERROR(kLogTarget, "a runtime task escaped with an exception: {}", e.what());
          }
        }
      });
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
  return contexts_->io.get_executor();
}

std::optional<asio::any_io_executor> Runtime::running_executor() const {
  std::lock_guard lock(mutex_);
  if (!contexts_) return std::nullopt;
  return contexts_->io.get_executor();
}

bool Runtime::in_runtime_thread() const {
  std::lock_guard lock(mutex_);
  return contexts_ && (contexts_->io.get_executor().running_in_this_thread() ||
                       contexts_->pool.get_executor().running_in_this_thread());
}

void Runtime::shutdown() {
  std::unique_ptr<Contexts> contexts;
  {
    std::lock_guard lock(mutex_);
    contexts = std::move(contexts_);
  }
  if (!contexts) return;
  contexts->keep_running.reset();
  contexts->io.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
  contexts->pool.stop();
  contexts->pool.join();
  // Destroying the contexts destroys the tasks they still hold, waiting or queued.
  contexts.reset();
}

namespace detail {

asio::any_io_executor unstranded(asio::any_io_executor executor) {
  using Strand = asio::strand<asio::any_io_executor>;
  // target<T>() does not check the type it casts to: ask target_type() first.
  while (executor.target_type() == typeid(Strand)) {
    asio::any_io_executor inner = executor.target<Strand>()->get_inner_executor();  // copied out first
    executor = std::move(inner);
  }
  return executor;
}

asio::thread_pool::executor_type blocking_pool_of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  if (asio::has_service<BlockingPoolService>(context)) {
    if (const auto& pool = asio::use_service<BlockingPoolService>(context).pool()) return *pool;
  }
  throw asio::system_error(asio::error::operation_not_supported);
}

}  // namespace detail

}  // namespace kestrova::runtime
