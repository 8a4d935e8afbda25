/*
 * Ties the page cache, log flusher and data file of one open database to a shared state, and
 * merges asynchronous log flushes into rounds. The page cache starts first, the state is built
 * around it, and a flusher can then be attached. Flush requests queue under a mutex, and one pool
 * job drains the queue until it finds it empty.
 */
#include "vask/context.hpp"

#include <chrono>
#include <thread>

#include "vask/flusher.hpp"
#include "vask/log.hpp"
#include "vask/threadpool.hpp"

namespace vask {
namespace {

constexpr std::string_view kTarget = "vask::context";

}  // namespace

Context::State::State(RunningConfig running, std::shared_ptr<pagecache::PageCache> cache)
    : config(std::move(running)), pagecache(std::move(cache)) {}

Context::State::~State() {
  // The flusher cleans through the page cache, so it stops first.
  flusher.reset();
  // Watches the file without owning it, so it expires once the releases below are done and the
  // last other owner lets go.
  const std::weak_ptr<fs::File> file = config.file;
  config.file.reset();
  pagecache.reset();
  // Log writes finishing on the I/O pool still hold the file (and its lock) for a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!file.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!file.expired()) VASK_WARN(kTarget, "the data file is still held by background work after closing");
}

Result<Context> Context::start(RunningConfig config) {
  VASK_TRACE(kTarget, "starting context");
  auto pagecache = pagecache::PageCache::start(config);
  if (!pagecache) return make_unexpected(pagecache.error());
  return Context(std::make_shared<State>(std::move(config), std::move(*pagecache)));
}

void Context::start_flusher(std::string name, std::uint64_t period_ms) const {
  // The callbacks capture the page cache, not the state: the state owns the flusher, so capturing
  // it would form a cycle and keep its destructor from running.
  auto flusher = std::make_unique<Flusher>(std::move(name), state_->pagecache->log().shared_iobufs(), period_ms,
                                           [pagecache = state_->pagecache] { return pagecache->attempt_gc(); },
                                           [pagecache = state_->pagecache] { return pagecache->snapshot_if_due(); });
  // Declared outside the locked block, so a replaced flusher is destroyed after the mutex is
  // released.
  std::unique_ptr<Flusher> previous;
  {
    std::lock_guard lock(state_->flusher_mutex);
    previous = std::exchange(state_->flusher, std::move(flusher));
  }
}

OneShot<Result<std::size_t>> Context::flush_async() const {
  auto [filler, receiver] = oneshot_pair<Result<std::size_t>>();
  {
    std::lock_guard lock(state_->async_flush_mutex);
    state_->async_flush_waiting.push_back(std::move(filler));
    // If A asks and then B, A finds false and spawns the job; B finds true and leaves its filler
    // to that job.
    if (std::exchange(state_->async_flush_running, true)) return std::move(receiver);
  }
  // The job holds the database open until its last round is done.
  auto job = threadpool::spawn([state = state_] { run_async_flushes(state); });
  if (!job) {
    // Requests queued behind this one spawned no job, so they get the error too; clearing the flag
    // lets the next call try again.
    std::vector<OneShotFiller<Result<std::size_t>>> waiting;
    {
      std::lock_guard lock(state_->async_flush_mutex);
      waiting = std::exchange(state_->async_flush_waiting, {});
      state_->async_flush_running = false;
    }
    for (auto& waiter : waiting) std::move(waiter).fill(make_unexpected(job.error()));
  }
  return std::move(receiver);
}

void Context::run_async_flushes(const std::shared_ptr<State>& state) {
  while (true) {
    std::vector<OneShotFiller<Result<std::size_t>>> round;
    {
      std::lock_guard lock(state->async_flush_mutex);
      round = std::exchange(state->async_flush_waiting, {});
      // Emptiness is checked and the flag cleared under one lock, so a request arriving later sees
      // false and spawns its own job.
      if (round.empty()) {
        state->async_flush_running = false;
        return;
      }
    }
    // Everything the round's requests reserved before asking was reserved before this flush starts.
    const Result<std::size_t> flushed = state->pagecache->flush();
    for (auto& waiter : round) std::move(waiter).fill(flushed);
  }
}

}  // namespace vask
