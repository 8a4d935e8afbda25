#include "kestrova_external_utils/runtime/rw_lock.hpp"

#include <cstddef>
#include <list>
#include <mutex>

#include "kestrova_external_utils/runtime/detail/wait.hpp"

namespace kestrova::runtime {

namespace detail {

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
    std::lock_guard lock(mutex_);
    if (!can_read_locked()) return std::nullopt;
    ++readers_;
    return ReadGuard(shared_from_this());
  }

  std::optional<WriteGuard> try_write() {
    std::lock_guard lock(mutex_);
    if (!can_write_locked()) return std::nullopt;
    writer_ = true;
    return WriteGuard(shared_from_this());
  }

  void enqueue(const std::shared_ptr<Waiter>& waiter) {
    {
      std::lock_guard lock(mutex_);
      if (waiter->writer ? !can_write_locked() : !can_read_locked()) {
        waiters_.push_back(waiter);
        return;
      }
      grant_locked(*waiter);
    }
    waiter->complete();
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
    std::list<std::shared_ptr<WaitNode>> granted;
    {
      std::lock_guard lock(mutex_);
      --readers_;
      granted = grant_waiters_locked();
    }
    complete_all(granted);
  }

  void release_write() {
    std::list<std::shared_ptr<WaitNode>> granted;
    {
      std::lock_guard lock(mutex_);
      writer_ = false;
      granted = grant_waiters_locked();
    }
    complete_all(granted);
  }

  void abort_all() { abort_all_waits(mutex_, waiters_); }

 private:
  bool can_read_locked() const { return !writer_ && waiters_.empty(); }
  bool can_write_locked() const { return !writer_ && readers_ == 0 && waiters_.empty(); }

  void grant_locked(Waiter& waiter) {
    if (waiter.writer) {
      writer_ = true;
      waiter.write.emplace(WriteGuard(shared_from_this()));
    } else {
      ++readers_;
      waiter.read.emplace(ReadGuard(shared_from_this()));
    }
  }

  // Serves the head of the queue while it can run: one writer, or a run of readers up to the next writer.
  std::list<std::shared_ptr<WaitNode>> grant_waiters_locked() {
    std::list<std::shared_ptr<WaitNode>> granted;
    while (!waiters_.empty() && !writer_) {
      auto& head = static_cast<Waiter&>(*waiters_.front());
      if (head.writer && readers_ != 0) break;
      grant_locked(head);
      granted.push_back(waiters_.pop_front());
    }
    return granted;
  }

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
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
  auto state = state_;
  if (auto guard = state->try_read()) co_return std::move(*guard);
  auto waiter = std::make_shared<detail::RwLockState::Waiter>(false);
  co_await detail::suspend(state, std::static_pointer_cast<detail::WaitNode>(waiter),
                           [&] { state->enqueue(waiter); });
  co_return std::move(*waiter->read);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  auto state = state_;
  if (auto guard = state->try_write()) co_return std::move(*guard);
  auto waiter = std::make_shared<detail::RwLockState::Waiter>(true);
  co_await detail::suspend(state, std::static_pointer_cast<detail::WaitNode>(waiter),
                           [&] { state->enqueue(waiter); });
  co_return std::move(*waiter->write);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() { return state_->try_read(); }

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() { return state_->try_write(); }

}  // namespace kestrova::runtime
