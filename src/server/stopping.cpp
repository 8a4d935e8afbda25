/*
 * Counts the requests in progress in counters spread over the threads, and lets a stopping task
 * wait, up to a limit, until all of them read zero.
 */
#include "src/server/stopping.hpp"

#include <array>
#include <atomic>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kestrova::server {
namespace {

constexpr std::size_t kRequestSlots = 64;
constexpr std::chrono::milliseconds kRequestsPoll{5};

struct alignas(64) RequestSlot {
  std::atomic<std::size_t> running{0};
};

constinit std::array<RequestSlot, kRequestSlots> running_requests{};

std::size_t this_thread_slot() {
  static std::atomic<std::size_t> next{0};
  // Threads take slots in turn; the 65th shares slot 0 with the first, which the atomic count
  // allows.
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kRequestSlots;
  return slot;
}

bool none_running() {
  for (const RequestSlot& slot : running_requests) {
    if (slot.running.load() != 0) return false;
  }
  return true;
}

}  // namespace

RunningRequest::RunningRequest() : slot_(this_thread_slot()) { running_requests[slot_].running.fetch_add(1); }

// Uses the slot remembered at construction, so the counts balance even when the object ends on
// another thread.
RunningRequest::~RunningRequest() { running_requests[slot_].running.fetch_sub(1); }

asio::awaitable<bool> requests_ended(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + limit;
  // The counters are tested before the deadline, so a limit of zero still gives true when nothing
  // runs.
  while (!none_running()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(kRequestsPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

}  // namespace kestrova::server
