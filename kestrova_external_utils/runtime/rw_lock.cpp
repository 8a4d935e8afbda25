#include "kestrova_external_utils/runtime/rw_lock.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "kestrova_external_utils/runtime/detail/wait.hpp"

namespace kestrova::runtime {

namespace detail {

// The lock is one atomic word: the number of readers holding it and two flags, kWriter (a writer holds
// it) and kWaiting (the queue is not empty). While neither flag is set, a reader comes and goes with one
// atomic operation and no lock, which is what nearly every request does with the shared records. Every
// other change happens under mutex_, which guards the queue; kWaiting is set exactly while the queue holds
// a waiter, so once it is set no reader can slip past the queue and the reader count can only fall.
class RwLockState : public std::enable_shared_from_this<RwLockState> {
 public:
  using ReadGuard = AsyncRwLock::ReadGuard;
  using WriteGuard = AsyncRwLock::WriteGuard;

  struct Waiter : WaitNode {
    explicit Waiter(bool w) : writer(w) {}
    const bool writer;
    // Set when granted; released with the node if the waiter never collects it.
    std::optional<ReadGuard> read;
    std::optional<WriteGuard> write;
  };

  std::optional<ReadGuard> try_read() {
    std::uint64_t word = word_.load(std::memory_order_relaxed);
    while ((word & (kWriter | kWaiting)) == 0) {
      if (word_.compare_exchange_weak(word, word + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return ReadGuard(shared_from_this());
      }
    }
    return std::nullopt;
  }

  std::optional<WriteGuard> try_write() {
    std::uint64_t free = 0;
    if (!word_.compare_exchange_strong(free, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
      return std::nullopt;
    }
    return WriteGuard(shared_from_this());
  }

  // Queues the waiter, then serves the queue: the waiter is granted at once when it is the head and the
  // lock allows it.
  void enqueue(const std::shared_ptr<Waiter>& waiter) {
    std::list<std::shared_ptr<WaitNode>> granted;
    {
      std::lock_guard lock(mutex_);
      waiters_.push_back(waiter);
      word_.fetch_or(kWaiting, std::memory_order_acq_rel);
      // A holder may have left since the caller's try: serving the queue now covers that.
      granted = grant_waiters_locked();
    }
    complete_all(granted);
  }

  void cancel_wait(const std::shared_ptr<WaitNode>& node) {
    std::list<std::shared_ptr<WaitNode>> granted;
    {
      std::lock_guard lock(mutex_);
      if (!waiters_.erase(node)) return;
      node->aborted = true;
      // A cancelled writer at the head may have been all that held back the readers behind it.
      granted = grant_waiters_locked();
    }
    node->complete();
    complete_all(granted);
  }

  void release_read() {
    const std::uint64_t before = word_.fetch_sub(1, std::memory_order_acq_rel);
    // Only the last reader's leaving can let a queued writer in.
    if ((before & kReaders) == 1 && (before & kWaiting) != 0) serve_queue();
  }

  void release_write() {
    const std::uint64_t before = word_.fetch_and(~kWriter, std::memory_order_acq_rel);
    if ((before & kWaiting) != 0) serve_queue();
  }

  void abort_all() {
    std::list<std::shared_ptr<WaitNode>> woken;
    {
      std::lock_guard lock(mutex_);
      woken = waiters_.take_all();
      for (auto& node : woken) node->aborted = true;
      word_.fetch_and(~kWaiting, std::memory_order_acq_rel);
    }
    complete_all(woken);
  }

 private:
  static constexpr std::uint64_t kWriter = std::uint64_t{1} << 62;
  static constexpr std::uint64_t kWaiting = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kReaders = kWriter - 1;

  void serve_queue() {
    std::list<std::shared_ptr<WaitNode>> granted;
    {
      std::lock_guard lock(mutex_);
      granted = grant_waiters_locked();
    }
    complete_all(granted);
  }

  // Serves the head of the queue while it can run: one writer, or a run of readers up to the next writer;
  // clears kWaiting once the queue is empty. Called with kWaiting set (or the queue empty), so the word
  // changes meanwhile only by readers and a writer leaving.
  std::list<std::shared_ptr<WaitNode>> grant_waiters_locked() {
    std::list<std::shared_ptr<WaitNode>> granted;
    while (!waiters_.empty()) {
      auto& head = static_cast<Waiter&>(*waiters_.front());
      const std::uint64_t word = word_.load(std::memory_order_acquire);
      if ((word & kWriter) != 0) break;
      if (head.writer) {
        if ((word & kReaders) != 0) break;
        word_.fetch_or(kWriter, std::memory_order_acq_rel);
        head.write.emplace(WriteGuard(shared_from_this()));
      } else {
        word_.fetch_add(1, std::memory_order_acq_rel);
        head.read.emplace(ReadGuard(shared_from_this()));
      }
      granted.push_back(waiters_.pop_front());
    }
    if (waiters_.empty()) word_.fetch_and(~kWaiting, std::memory_order_acq_rel);
    return granted;
  }

  std::atomic<std::uint64_t> word_{0};
  std::mutex mutex_;
  WaitList waiters_;
};

}  // namespace detail

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    if (auto state = std::move(state_)) state->release_read();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncRwLock::ReadGuard::~ReadGuard() {
  if (state_) state_->release_read();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    if (auto state = std::move(state_)) state->release_write();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncRwLock::WriteGuard::~WriteGuard() {
  if (state_) state_->release_write();
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::RwLockState>()) {}

AsyncRwLock::~AsyncRwLock() { state_->abort_all(); }

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  if (auto guard = state_->try_read()) co_return std::move(*guard);
  auto state = state_;  // the wait keeps the state alive even if this lock object goes meanwhile
  auto waiter = std::make_shared<detail::RwLockState::Waiter>(false);
  co_await detail::suspend(state, std::static_pointer_cast<detail::WaitNode>(waiter),
                           [&] { state->enqueue(waiter); });
  co_return std::move(*waiter->read);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (auto guard = state_->try_write()) co_return std::move(*guard);
  auto state = state_;
  auto waiter = std::make_shared<detail::RwLockState::Waiter>(true);
  co_await detail::suspend(state, std::static_pointer_cast<detail::WaitNode>(waiter),
                           [&] { state->enqueue(waiter); });
  co_return std::move(*waiter->write);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() { return state_->try_read(); }

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() { return state_->try_write(); }

}  // namespace kestrova::runtime
