// AsyncRwLock: a read/write lock for coroutines that suspends the waiting coroutine and never blocks a
// thread. It is fair: requests are served in arrival order, so a waiting writer holds back every reader
// that comes after it and writers never starve. AsyncRwLocked<T> keeps one value behind such a lock.
// All members may be called from any thread; guards may be released on any thread. A guard must not be
// held across a wait for the same lock (that deadlocks, as with any lock).
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <asio.hpp>

namespace kestrova::runtime {

namespace detail {
class RwLockState;
}

class AsyncRwLock {
 public:
  // Shared access, released on destruction (also after the lock object is gone).
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard();

   private:
    friend class detail::RwLockState;
    explicit ReadGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::RwLockState> state_;
  };

  // Exclusive access, released on destruction (also after the lock object is gone).
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard();

   private:
    friend class detail::RwLockState;
    explicit WriteGuard(std::shared_ptr<detail::RwLockState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::RwLockState> state_;
  };

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  // Coroutines still waiting resume with asio::system_error(operation_aborted).
  ~AsyncRwLock();

  // Both waits are cancellable: a cancelled wait throws asio::system_error with operation_aborted, takes
  // nothing, and lets the requests queued behind it proceed if it was what held them back.
  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();

  // Take the lock only if that is possible at once without overtaking a waiter.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  std::shared_ptr<detail::RwLockState> state_;
};

// A value of type T behind an AsyncRwLock. The guards give access to the value; the AsyncRwLocked must
// outlive every guard taken from it.
template <typename T>
class AsyncRwLocked {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class AsyncRwLocked;
    ReadGuard(AsyncRwLock::ReadGuard guard, const T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncRwLock::ReadGuard guard_;
    const T* value_;
  };

  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncRwLocked;
    WriteGuard(AsyncRwLock::WriteGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncRwLock::WriteGuard guard_;
    T* value_;
  };

  template <typename... Args>
  explicit AsyncRwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  asio::awaitable<ReadGuard> read() { co_return ReadGuard(co_await lock_.read(), &value_); }
  asio::awaitable<WriteGuard> write() { co_return WriteGuard(co_await lock_.write(), &value_); }

  std::optional<ReadGuard> try_read() {
    auto guard = lock_.try_read();
    if (!guard) return std::nullopt;
    return ReadGuard(std::move(*guard), &value_);
  }
  std::optional<WriteGuard> try_write() {
    auto guard = lock_.try_write();
    if (!guard) return std::nullopt;
    return WriteGuard(std::move(*guard), &value_);
  }

 private:
  AsyncRwLock lock_;
  T value_;
};

}  // namespace kestrova::runtime
