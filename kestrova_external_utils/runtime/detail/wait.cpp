#include "kestrova_external_utils/runtime/detail/wait.hpp"

namespace kestrova::runtime::detail {

// The pending waits of one execution context. Shared with the nodes so that a node completed or
// destroyed after its context is gone still finds a valid (shut-down) core.
class WaitRegistryCore {
 public:
  // Registers an armed node; false (and nothing registered) once the context has shut down.
  bool add(WaitNode* node, std::unique_ptr<WaitNode::Handler> handler) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    node->handler_ = std::move(handler);
    node->registry_prev_ = nullptr;
    node->registry_next_ = head_;
    if (head_ != nullptr) head_->registry_prev_ = node;
    head_ = node;
    return true;
  }

  // Takes a node's handler out and unlinks it; null when it was already taken.
  std::unique_ptr<WaitNode::Handler> take(WaitNode* node) {
    std::lock_guard lock(mutex_);
    return take_locked(node);
  }

  // Called as the context shuts down: every pending handler is destroyed unrun, which destroys the
  // suspended coroutines through their executors like any other abandoned asio operation.
  void shut_down() {
    std::vector<std::unique_ptr<WaitNode::Handler>> handlers;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      while (head_ != nullptr) handlers.push_back(take_locked(head_));
    }
    handlers.clear();
  }

 private:
  std::unique_ptr<WaitNode::Handler> take_locked(WaitNode* node) {
    if (!node->handler_) return nullptr;
    if (node->registry_prev_ != nullptr) {
      node->registry_prev_->registry_next_ = node->registry_next_;
    } else {
      head_ = node->registry_next_;
    }
    if (node->registry_next_ != nullptr) node->registry_next_->registry_prev_ = node->registry_prev_;
    node->registry_prev_ = node->registry_next_ = nullptr;
    return std::move(node->handler_);
  }

  std::mutex mutex_;
  bool shut_down_ = false;
  WaitNode* head_ = nullptr;
};

namespace {

class WaitRegistry final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& context)
      : asio::execution_context::service(context), core_(std::make_shared<WaitRegistryCore>()) {}

  const std::shared_ptr<WaitRegistryCore>& core() const { return core_; }

 private:
  void shutdown() override { core_->shut_down(); }

  std::shared_ptr<WaitRegistryCore> core_;
};

}  // namespace

WaitNode::~WaitNode() {
  // A node normally dies completed; one dropped while armed (its primitive destroyed it) drops its
  // handler here, outside any lock of the core.
  if (core_) core_->take(this);
}

bool WaitNode::arm_erased(std::unique_ptr<Handler> handler, asio::execution_context& context) {
  core_ = asio::use_service<WaitRegistry>(context).core();
  return core_->add(this, std::move(handler));
}

void WaitNode::complete() {
  if (!core_) return;
  if (auto handler = core_->take(this)) handler->post();
}

}  // namespace kestrova::runtime::detail
