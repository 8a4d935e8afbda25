/*
 * Implements the semaphore as a state object shared by the AsyncSemaphore, its Permits and the
 * coroutines inside acquire(), so a permit can still come back after the semaphore is gone. One
 * mutex guards the free count, the closed flag and the waiter queue. A returned permit goes
 * through add_permits(), which serves the oldest waiter before the free count grows. enqueue() and
 * add_permits() complete waiters only after releasing the mutex.
 */
#include "kestrova_external_utils/runtime/semaphore.hpp"

#include <list>
#include <mutex>

#include "kestrova_external_utils/runtime/detail/wait.hpp"

namespace kestrova::runtime {

namespace detail {

class SemaphoreState : public std::enable_shared_from_this<SemaphoreState> {
 public:
  using Permit = AsyncSemaphore::Permit;

  struct Waiter : WaitNode {
    std::optional<Permit> permit;  // set when granted; released with the node if never collected
  };

  explicit SemaphoreState(std::size_t permits) : available_(permits) {}

  std::optional<Permit> try_acquire() {
    std::lock_guard lock(mutex_);
    return try_acquire_locked();
  }

  // Either grants at once or queues the waiter; runs once the wait is armed.
  void enqueue(const std::shared_ptr<Waiter>& waiter) {
    {
      // acquire() found no permit before it suspended, but one may have come back since, so the
      // check is repeated under the same lock that guards queuing. If the semaphore is closed, the
      // waiter completes with an empty permit, which acquire() reports as Closed.
      std::lock_guard lock(mutex_);
      if (!closed_) {
        if (auto permit = try_acquire_locked()) {
          waiter->permit = std::move(permit);
        } else {
          waiters_.push_back(waiter);
          return;
        }
      }
    }
    waiter->complete();
  }

  void cancel_wait(const std::shared_ptr<WaitNode>& node) { detail::cancel_queued_wait(mutex_, waiters_, node); }

  void add_permits(std::size_t n) {
    std::list<std::shared_ptr<WaitNode>> granted;
    {
      std::lock_guard lock(mutex_);
      while (n > 0 && !waiters_.empty()) {
        auto waiter = std::static_pointer_cast<Waiter>(waiters_.pop_front());
        // The waiter has left the queue before it gets a permit, so the state never owns, through
        // its queue, a permit that owns the state.
        waiter->permit.emplace(Permit(shared_from_this()));
        granted.push_back(std::move(waiter));
        --n;
      }
      // Only what the waiters left over becomes free: add_permits(3) with two waiting grants two
      // and raises available_ by 1.
      available_ += n;
    }
    complete_all(granted);
  }

  void close() { close_and_wake_all(mutex_, waiters_, closed_); }

  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return available_;
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::optional<Permit> try_acquire_locked() {
    if (closed_ || available_ == 0) return std::nullopt;
    --available_;
    return Permit(shared_from_this());
  }

  mutable std::mutex mutex_;
  std::size_t available_;
  bool closed_ = false;
  WaitList waiters_;
};

}  // namespace detail

AsyncSemaphore::Permit::Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  // Without this check, self-assignment would give the permit back and leave the object empty.
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() { release(); }

void AsyncSemaphore::Permit::forget() { state_.reset(); }

void AsyncSemaphore::Permit::release() {
  // Moving state_ out makes a second release() do nothing, and the local pointer keeps the state
  // alive through add_permits().
  if (auto state = std::move(state_)) state->add_permits(1);
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

AsyncSemaphore::~AsyncSemaphore() { state_->close(); }

asio::awaitable<std::expected<AsyncSemaphore::Permit, Closed>> AsyncSemaphore::acquire() {
  // The coroutine holds its own reference, since the AsyncSemaphore may be destroyed during the
  // wait.
  auto state = state_;
  if (auto permit = state->try_acquire()) co_return std::move(*permit);
  auto waiter = std::make_shared<detail::SemaphoreState::Waiter>();
  co_await detail::suspend(state, std::static_pointer_cast<detail::WaitNode>(waiter),
                           [&] { state->enqueue(waiter); });
  if (!waiter->permit) co_return std::unexpected(Closed{});
  co_return std::move(*waiter->permit);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() { return state_->try_acquire(); }

std::size_t AsyncSemaphore::available() const { return state_->available(); }

void AsyncSemaphore::add_permits(std::size_t n) { state_->add_permits(n); }

void AsyncSemaphore::close() { state_->close(); }

bool AsyncSemaphore::is_closed() const { return state_->is_closed(); }

}  // namespace kestrova::runtime
