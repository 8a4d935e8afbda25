/*
 * Runs the periodic flush loop on its own thread and stops it on destruction. The thread holds the
 * shared mutex through a whole cycle and gives it up only in the timed wait, so the destructor can
 * request shutdown only between cycles. The state then goes from Running through ShuttingDown to
 * ShutDown; a failed roll or cleaning step jumps straight to ShutDown.
 */
#include "vask/flusher.hpp"

#include <pthread.h>

#include "vask/concurrency_control.hpp"
#include "vask/fatal.hpp"
#include "vask/log.hpp"

namespace vask {
namespace {

constexpr std::string_view kTarget = "vask::flusher";

}  // namespace

Flusher::Flusher(std::string name, std::shared_ptr<pagecache::IoBufs> iobufs, std::uint64_t period_ms,
                 CleaningStep clean, SnapshotStep snapshot)
    : shared_(std::make_shared<Shared>()) {
  try {
    thread_ = std::thread([shared = shared_, iobufs = std::move(iobufs), name = std::move(name),
                           period = std::chrono::milliseconds(period_ms), clean = std::move(clean),
                           snapshot = std::move(snapshot)]() mutable {
      // Linux limits a thread name to 15 characters plus the terminator and rejects a longer one,
      // so it is cut.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      run(std::move(shared), std::move(iobufs), period, std::move(clean), std::move(snapshot));
    });
  } catch (const std::system_error& error) {
    fatal(std::string("failed to start the log flusher thread: ") + error.what());
  }
}

// If the thread has already stopped on an error, the state is ShutDown and only the join remains.
Flusher::~Flusher() {
  {
    std::unique_lock lock(shared_->mutex);
    if (shared_->state == State::Running) {
      shared_->state = State::ShuttingDown;
      shared_->wake.notify_all();
    }
    while (shared_->state != State::ShutDown) shared_->wake.wait_for(lock, std::chrono::milliseconds(100));
  }
  thread_.join();
}

void Flusher::run(std::shared_ptr<Shared> shared, std::shared_ptr<pagecache::IoBufs> iobufs,
                  std::chrono::milliseconds period, CleaningStep clean, SnapshotStep snapshot) {
  std::unique_lock lock(shared->mutex);
  auto stop = [&] {
    shared->state = State::ShutDown;
    lock.unlock();
    shared->wake.notify_all();
  };
  const auto half = period / 2;
  // ShuttingDown also enters the loop, so a shutdown requested before the first cycle still rolls
  // the buffer.
  while (shared->state == State::Running || shared->state == State::ShuttingDown) {
    const auto start = std::chrono::steady_clock::now();
    Result<std::size_t> rolled = [&] {
      // Scoped to the roll alone, so cleaning and syncing do not run under it.
      const auto protector = concurrency_control::read();
      return iobufs->roll_iobuf();
    }();
    if (!rolled) {
      VASK_ERROR(kTarget, "failed to flush from periodic flush thread: {}", rolled.error().display());
      return stop();
    }
    if (shared->state != State::Running) {
      // During shutdown a cycle only rolls, without cleaning, snapshot or sleep, and repeats at
      // once until a roll returns 0.
      if (*rolled == 0) break;
      continue;
    }
    while (true) {
      auto moved = clean ? clean() : Result<bool>(false);
      if (!moved) {
        VASK_ERROR(kTarget, "failed to clean file from periodic flush thread: {}", moved.error().display());
        return stop();
      }
      // The time is checked after a step, so one step runs even if the roll used up half the
      // period.
      if (!*moved || shared->state != State::Running || std::chrono::steady_clock::now() - start >= half) break;
    }
    if (auto synced = iobufs->config().file->sync_all(); !synced) {
      VASK_ERROR(kTarget, "failed to fsync from periodic flush thread: {}", synced.error().display());
      iobufs->fail(Error::io(synced.error()));
    }
    if (snapshot && shared->state == State::Running) {
      if (auto taken = snapshot(); !taken) {
        VASK_WARN(kTarget, "failed to write a recovery snapshot from periodic flush thread: {}", taken.error().display());
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // With a period of 500 ms, a cycle that took 120 ms waits 380 ms, and one that took 600 ms
    // waits 1 ms. That minimum still releases the mutex, which lets the destructor in.
    const auto sleep = elapsed > period ? std::chrono::milliseconds(1) : period - elapsed;
    if (shared->state == State::Running) shared->wake.wait_until(lock, std::chrono::steady_clock::now() + sleep);
  }
  stop();
}

}  // namespace vask
