// The suspension machinery under every runtime primitive. A waiting coroutine is a WaitNode that the
// primitive keeps in its own FIFO list under its own mutex; whoever takes a node out of that list (a
// grant, a close, or a cancellation) completes it, exactly once, by posting the waiter's resumption to the
// waiter's own executor, so no primitive lock is ever held while a waiter runs. Every armed node is also
// registered with its execution context: when the context shuts down it destroys the waits still
// pending, so a parked coroutine never outlives its io_context nor keeps a primitive alive in a cycle.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio.hpp>

namespace kestrova::runtime::detail {

class WaitRegistryCore;

class WaitNode {
 public:
  WaitNode() = default;
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
  virtual ~WaitNode();

  // Stores the waiter's completion handler and registers the wait with the handler's execution context.
  // Returns false when that context has already shut down; the handler is then destroyed unrun.
  template <typename Handler>
  bool arm(Handler handler) {
    auto& context = asio::query(asio::get_associated_executor(handler), asio::execution::context);
    return arm_erased(std::make_unique<HandlerImpl<Handler>>(std::move(handler)), context);
  }

  // Resumes the waiter through its executor. Calls after the first, and calls after the waiter's context
  // shut down, do nothing.
  void complete();

  // Position in the owning primitive's wait list; guarded by the primitive's mutex.
  bool queued = false;
  std::list<std::shared_ptr<WaitNode>>::iterator position;
  // Set by the primitive (under its mutex) when it removes the node because the wait was cancelled.
  bool aborted = false;

 private:
  friend class WaitRegistryCore;

  struct Handler {
    virtual ~Handler() = default;
    virtual void post() = 0;
  };

  template <typename H>
  struct HandlerImpl final : Handler {
    explicit HandlerImpl(H h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}
    void post() override {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, std::move(handler));
    }
    H handler;
    // Keeps the waiter's context running while the wait is pending, as any asio operation does.
    decltype(asio::prefer(std::declval<asio::associated_executor_t<H>>(),
                          asio::execution::outstanding_work.tracked)) work;
  };

  bool arm_erased(std::unique_ptr<Handler> handler, asio::execution_context& context);

  std::shared_ptr<WaitRegistryCore> core_;
  // Guarded by core_'s mutex: the pending handler and the node's links in the core's list.
  std::unique_ptr<Handler> handler_;
  WaitNode* registry_prev_ = nullptr;
  WaitNode* registry_next_ = nullptr;
};

// A FIFO list of waiting nodes. Not synchronised: the owning primitive guards it with its mutex.
class WaitList {
 public:
  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }
  const std::shared_ptr<WaitNode>& front() const { return nodes_.front(); }

  void push_back(std::shared_ptr<WaitNode> node) {
    WaitNode& ref = *node;
    ref.queued = true;
    ref.position = nodes_.insert(nodes_.end(), std::move(node));
  }

  std::shared_ptr<WaitNode> pop_front() {
    auto node = std::move(nodes_.front());
    nodes_.pop_front();
    node->queued = false;
    return node;
  }

  // Removes a node still in the list; false when someone else already took it out.
  bool erase(const std::shared_ptr<WaitNode>& node) {
    if (!node->queued) return false;
    node->queued = false;
    nodes_.erase(node->position);
    return true;
  }

  std::list<std::shared_ptr<WaitNode>> take_all() {
    for (auto& node : nodes_) node->queued = false;
    return std::exchange(nodes_, {});
  }

 private:
  std::list<std::shared_ptr<WaitNode>> nodes_;
};

// Completes every node of a list taken out of a primitive; call without the primitive's mutex.
inline void complete_all(const std::list<std::shared_ptr<WaitNode>>& nodes) {
  for (const auto& node : nodes) node->complete();
}

// The common cancel_wait: removes `node` from `list` under `mutex` if it is still queued, marks it aborted
// and completes it outside the lock. A node a grant already took out is left alone.
template <typename Mutex>
inline void cancel_queued_wait(Mutex& mutex, WaitList& list, const std::shared_ptr<WaitNode>& node) {
  {
    std::lock_guard lock(mutex);
    if (!list.erase(node)) return;
    node->aborted = true;
  }
  node->complete();
}

// Closes an owner: sets `closed` and takes every waiter out of `list` under `mutex`, then completes them
// outside the lock; each waiter finds the owner closed when it resumes.
template <typename Mutex>
inline void close_and_wake_all(Mutex& mutex, WaitList& list, bool& closed) {
  std::list<std::shared_ptr<WaitNode>> woken;
  {
    std::lock_guard lock(mutex);
    closed = true;
    woken = list.take_all();
  }
  complete_all(woken);
}

// Ends every wait in `list` with operation_aborted (the owner is going away).
inline void abort_all_waits(std::mutex& mutex, WaitList& list) {
  std::list<std::shared_ptr<WaitNode>> woken;
  {
    std::lock_guard lock(mutex);
    woken = list.take_all();
    for (auto& node : woken) node->aborted = true;
  }
  complete_all(woken);
}

// Installed in the waiting coroutine's cancellation slot. The owner's cancel_wait(node) must remove the
// node from its list if it is still there, mark it aborted and complete it; a node already taken out by
// a grant is left alone, so a grant racing with cancellation is delivered, never lost.
template <typename Owner>
struct CancelWait {
  std::weak_ptr<Owner> owner;
  std::weak_ptr<WaitNode> node;
  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    auto o = owner.lock();
    auto n = node.lock();
    if (o && n) o->cancel_wait(n);
  }
};

// Waits, with any completion token, until `node` is completed. `enqueue()` runs once the wait is armed and
// cancellable through the token's cancellation slot; under the owner's mutex it either completes the node
// at once or puts it in a wait list. Completes without an error either way: `node->aborted` tells whether
// the wait was cancelled.
template <typename Owner, typename Enqueue, typename CompletionToken>
auto async_suspend(std::shared_ptr<Owner> owner, std::shared_ptr<WaitNode> node, Enqueue enqueue,
                   CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void()>(
      [owner = std::move(owner), node = std::move(node), enqueue = std::move(enqueue)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (!node->arm(std::move(handler))) return;
        if (slot.is_connected()) slot.template emplace<CancelWait<Owner>>(owner, node);
        enqueue();
      },
      token);
}

// Suspends the calling coroutine until `node` is completed (see async_suspend), cancellable through the
// coroutine's own cancellation state. Throws asio::system_error(operation_aborted) when the wait was
// cancelled.
template <typename Owner, typename Enqueue>
asio::awaitable<void> suspend(const std::shared_ptr<Owner>& owner, const std::shared_ptr<WaitNode>& node,
                              Enqueue enqueue) {
  co_await async_suspend(owner, node, std::move(enqueue), asio::use_awaitable);
  if (node->aborted) throw asio::system_error(asio::error::operation_aborted);
}

// True when the coroutine owning `state` (from `co_await asio::this_coro::cancellation_state`) has been
// asked to stop. A primitive that wakes its waiter without handing it anything checks this before taking
// a value, so a racing cancellation (the losing side of `||`, an abort) leaves the value for the next
// receive. Read the state directly: co_awaiting another awaitable would throw before the check.
inline bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace kestrova::runtime::detail
