// AsyncSemaphore: a counting semaphore for coroutines. Waiters are served strictly in arrival order; a
// released permit goes straight to the oldest waiter, so available() is non-zero only when nobody waits.
// All members may be called from any thread; a Permit may be released on any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include <asio.hpp>

#include "kestrova_external_utils/runtime/closed.hpp"

namespace kestrova::runtime {

namespace detail {
class SemaphoreState;
}

class AsyncSemaphore {
 public:
  // One permit; returns itself to the semaphore when destroyed (also after the semaphore is gone).
  class Permit {
   public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

    // Keeps the permit taken for good: it is not returned on destruction.
    void forget();

   private:
    friend class detail::SemaphoreState;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state);
    void release();
    std::shared_ptr<detail::SemaphoreState> state_;
  };

  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  // Closes the semaphore: coroutines still waiting resume with Closed.
  ~AsyncSemaphore();

  // Waits for a permit behind every earlier waiter. Closed when the semaphore is or becomes closed.
  // Cancellable (asio per-operation cancellation): a cancelled wait throws asio::system_error with
  // operation_aborted and takes no permit.
  asio::awaitable<std::expected<Permit, Closed>> acquire();

  // A permit if one is free right now, without waiting; nullopt when none is free or it is closed.
  std::optional<Permit> try_acquire();

  std::size_t available() const;

  // Adds permits, serving waiters first.
  void add_permits(std::size_t n);

  // Wakes every waiter with Closed and refuses later acquisitions. Permits already held stay valid.
  void close();
  bool is_closed() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace kestrova::runtime
