#include "vask/threadpool.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

#include "vask/lazy.hpp"
#include "vask/log.hpp"

namespace vask::threadpool {

struct ThreadPool::State {
  Options options;
  std::mutex mutex;
  std::condition_variable jobs_cv;
  std::deque<Job> jobs;
  bool stopping = false;
  std::condition_variable ended_cv;

  std::atomic<std::size_t> total{0};
  // Exact: raised only while a worker blocks on the queue and lowered when it stops blocking, so it never
  // goes below zero and always counts idle workers.
  std::atomic<std::size_t> waiting{0};
  std::atomic<bool> spawning{false};
  std::atomic<std::uint64_t> spawn_count{0};
  std::atomic<bool> broken{false};
  std::once_flag start_failure_warning;

  void thread_ended() {
    std::lock_guard lock(mutex);
    total.fetch_sub(1);
    ended_cv.notify_all();
  }
};

namespace {

constexpr std::string_view kTarget = "vask::threadpool";
constexpr std::size_t kSurplusWaiting = 8;

ThreadPool init_queue() { return ThreadPool(Options{}); }

constinit Lazy<ThreadPool> QUEUE(init_queue);

}  // namespace

ThreadPool::ThreadPool(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  for (std::size_t i = 0; i < state_->options.permanent_threads; ++i) {
    if (auto started = spawn_new_thread(state_, true); !started) {
      VASK_ERROR(kTarget, "failed to initialize threadpool: {}", started.error().display());
    }
  }
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->jobs_cv.notify_all();
  state_->ended_cv.wait(lock, [&] { return state_->total.load() == 0; });
}

std::size_t ThreadPool::send(Job job) {
  std::size_t length = 0;
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    length = state_->jobs.size();
  }
  // One job needs one worker; waking every idle worker would only send the rest back to sleep.
  state_->jobs_cv.notify_one();
  return length;
}

Result<void> ThreadPool::maybe_spawn_new_thread(std::size_t queued) { return maybe_spawn(state_, queued); }

Result<void> ThreadPool::maybe_spawn(const std::shared_ptr<State>& state, std::size_t queued) {
  if (queued <= state->waiting.load() || state->total.load() >= state->options.max_threads) return {};
  bool expected = false;
  if (!state->spawning.compare_exchange_strong(expected, true)) return {};
  return spawn_new_thread(state, false);
}

Result<void> ThreadPool::spawn_new_thread(const std::shared_ptr<State>& state_, bool permanent) {
  if (state_->broken.load()) {
    return make_unexpected(Error::reportable_bug(
        "IO thread unexpectedly panicked. please report this to the Kestrova maintainers with the log lines "
        "that came before it"));
  }
  const std::uint64_t number = state_->spawn_count.fetch_add(1);
  state_->total.fetch_add(1);
  try {
    std::thread thread([state = state_, permanent, name = state_->options.name_prefix + std::to_string(number)] {
      // Linux limits thread names to 15 bytes.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      worker_loop(state, permanent);
    });
    thread.detach();
  } catch (const std::system_error& error) {
    state_->spawning.store(false);
    // The thread never ran, so it must not be counted.
    state_->thread_ended();
    std::call_once(state_->start_failure_warning, [&] {
      VASK_WARN(kTarget, "Failed to dynamically increase the threadpool size: {}.", error.what());
    });
  }
  return {};
}

void ThreadPool::worker_loop(std::shared_ptr<State> state, bool permanent) {
  state->spawning.store(false);
  auto queue_length = [&] {
    std::lock_guard lock(state->mutex);
    return state->jobs.size();
  };
  std::uint64_t performed = 0;
  std::uint64_t surplus_passes = 0;
  while (true) {
    Job job;
    {
      std::unique_lock lock(state->mutex);
      const auto deadline = std::chrono::steady_clock::now() + state->options.idle_pass;
      while (state->jobs.empty() && !state->stopping) {
        state->waiting.fetch_add(1);
        const auto status = state->jobs_cv.wait_until(lock, deadline);
        state->waiting.fetch_sub(1);
        if (status == std::cv_status::timeout) break;
      }
      if (!state->jobs.empty()) {
        job = std::move(state->jobs.front());
        state->jobs.pop_front();
      } else if (state->stopping) {
        break;
      }
    }
    // A thread that just started (or woke) may leave jobs behind with nobody idle to take them.
    if (job) (void)maybe_spawn(state, queue_length());
    while (job) {
      try {
        job();
      } catch (...) {
        // The job's filler was dropped while unwinding, so its receiver gets nothing. The job itself goes
        // before the pool is marked broken: what it leaves on its way out (a failure its callers wait on) is
        // in place before a caller can learn that the pool runs nothing more.
        job = nullptr;
        state->broken.store(true);
        VASK_ERROR(kTarget,
                   "IO thread unexpectedly terminated. please report this to the Kestrova maintainers: a job "
                   "threw an exception");
        state->thread_ended();
        return;
      }
      job = nullptr;
      ++performed;
      {
        std::lock_guard lock(state->mutex);
        if (!state->jobs.empty()) {
          job = std::move(state->jobs.front());
          state->jobs.pop_front();
        }
      }
      if (job) (void)maybe_spawn(state, queue_length());
    }
    ++surplus_passes;
    if (state->waiting.load() < kSurplusWaiting) surplus_passes = 0;
    if (!permanent && performed > 4 && surplus_passes > 2) break;
  }
  state->thread_ended();
}

std::size_t ThreadPool::total_threads() const { return state_->total.load(); }

std::size_t ThreadPool::waiting_threads() const { return state_->waiting.load(); }

std::uint64_t ThreadPool::spawns() const { return state_->spawn_count.load(); }

ThreadPool& io_pool() { return *QUEUE; }

}  // namespace vask::threadpool
