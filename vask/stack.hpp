// A lock-free last-in-first-out stack of values. Any thread may push; `take_all` detaches every node at
// once and hands them to the caller newest first. Pushers never read a node another thread owns, so the
// stack needs no epoch of its own; the caller decides when the taken nodes are released (the log defers
// it past the current epoch). Dropping a chain walks it iteratively, so long chains never recurse.
#pragma once

#include <atomic>
#include <utility>

namespace vask {

template <typename T>
class Stack {
 public:
  struct Node {
    T value;
    Node* next = nullptr;
  };

  // Owns a detached run of nodes, newest first.
  class Chain {
   public:
    Chain() = default;
    explicit Chain(Node* head) : head_(head) {}
    Chain(Chain&& other) noexcept : head_(std::exchange(other.head_, nullptr)) {}
    Chain& operator=(Chain&& other) noexcept {
      std::swap(head_, other.head_);
      return *this;
    }
    ~Chain() {
      while (head_ != nullptr) delete std::exchange(head_, head_->next);
    }

    bool empty() const { return head_ == nullptr; }

    template <typename F>
    void for_each(F&& visit) const {
      for (Node* node = head_; node != nullptr; node = node->next) visit(node->value);
    }

   private:
    Node* head_ = nullptr;
  };

  Stack() = default;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack() { Chain dropped(head_.exchange(nullptr)); }

  void push(T value) {
    Node* node = new Node{std::move(value), head_.load(std::memory_order_relaxed)};
    while (!head_.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

  Chain take_all() { return Chain(head_.exchange(nullptr, std::memory_order_acquire)); }

  bool empty() const { return head_.load() == nullptr; }

 private:
  std::atomic<Node*> head_{nullptr};
};

}  // namespace vask
