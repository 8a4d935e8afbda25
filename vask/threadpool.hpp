// The engine's I/O thread pool: blocking background work (writing sealed log buffers, truncations,
// asynchronous flushes, parallel segment-header reads) runs here and hands its result back through a
// one-shot channel. The process-wide pool starts with 7 permanent threads named "vask-io-{n}" and grows
// by one thread whenever a job is queued and no worker is idle to take it, up to 128, so a job never
// waits behind workers that are blocked (a flush waiting for a write queued behind it); surplus threads
// leave after they have been idle. `spawn` may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "vask/error.hpp"
#include "vask/oneshot.hpp"

namespace vask::threadpool {

using Job = std::move_only_function<void()>;

struct Options {
  std::string name_prefix = "vask-io-";
  std::size_t permanent_threads = 7;
  std::size_t max_threads = 128;
  // How long an idle worker waits for a job before it counts an idle pass.
  std::chrono::milliseconds idle_pass{1000};
};

class ThreadPool {
 public:
  // Starts the permanent threads; a thread the system refuses is logged and left out.
  explicit ThreadPool(Options options = {});
  // Lets the workers finish the queued jobs, then waits for every thread to end. The process-wide pool is
  // never destroyed.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `work` and returns the receiver of its result. The work's return value fills the one-shot
  // (a void work fills it with Nothing); work that throws leaves it unfilled. Fails with ReportableBug
  // only when the pool would grow after a worker ended abnormally.
  template <typename F>
  auto spawn(F&& work) -> Result<OneShot<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, Nothing,
                                                            std::invoke_result_t<F>>>> {
    using R = std::invoke_result_t<F>;
    using T = std::conditional_t<std::is_void_v<R>, Nothing, R>;
    auto [filler, receiver] = oneshot_pair<T>();
    const std::size_t queued = send([work = std::forward<F>(work), filler = std::move(filler)]() mutable {
      if constexpr (std::is_void_v<R>) {
        work();
        std::move(filler).fill(Nothing{});
      } else {
        std::move(filler).fill(work());
      }
    });
    if (auto grown = maybe_spawn_new_thread(queued); !grown) return make_unexpected(grown.error());
    return std::move(receiver);
  }

  // Appends a job and wakes the waiting workers; returns the queue length after the push.
  std::size_t send(Job job);

  // Starts one more non-permanent thread when more jobs are queued than workers wait, fewer than the
  // maximum exist and no other start is in flight.
  Result<void> maybe_spawn_new_thread(std::size_t queued);

  // Threads started and not yet ended.
  std::size_t total_threads() const;
  // Threads blocked waiting for a job right now.
  std::size_t waiting_threads() const;
  // Thread starts so far.
  std::uint64_t spawns() const;

 private:
  struct State;
  static Result<void> maybe_spawn(const std::shared_ptr<State>& state, std::size_t queued);
  static Result<void> spawn_new_thread(const std::shared_ptr<State>& state, bool permanent);
  static void worker_loop(std::shared_ptr<State> state, bool permanent);

  std::shared_ptr<State> state_;
};

// The process-wide pool, built on first use.
ThreadPool& io_pool();

template <typename F>
auto spawn(F&& work) {
  return io_pool().spawn(std::forward<F>(work));
}

}  // namespace vask::threadpool
