// The engine's shared pointer: one heap block holding an atomic reference count and the value, with no
// weak count. Handles may be copied and dropped from any thread (the count is sequentially consistent);
// the value is destroyed by the thread that drops the last handle. Mutable access needs a unique handle.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "vask/fatal.hpp"

namespace vask {

template <typename T>
class Arc {
 public:
  template <typename... Args>
  static Arc make(Args&&... args) {
    return Arc(new Block{std::forward<Args>(args)...});
  }

  Arc(const Arc& other) : block_(other.block_) { retain(); }
  Arc(Arc&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Arc& operator=(Arc other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~Arc() { release(); }

  const T& operator*() const { return block_->value; }
  const T* operator->() const { return &block_->value; }

  // Mutable access only while this is the one handle on the value; nullptr otherwise.
  T* get_mut() { return use_count() == 1 ? &block_->value : nullptr; }

  // Copy on write: a shared value is first replaced by a private copy held by this handle alone.
  T& make_mut() {
    if (use_count() != 1) *this = make(block_->value);
    return block_->value;
  }

  std::size_t use_count() const { return block_->count.load(); }
  bool ptr_eq(const Arc& other) const { return block_ == other.block_; }

 private:
  struct Block {
    template <typename... Args>
    explicit Block(Args&&... args) : value(std::forward<Args>(args)...) {}
    std::atomic<std::size_t> count{1};
    T value;
  };

  explicit Arc(Block* block) : block_(block) {}

  void retain() {
    if (block_ == nullptr) return;
    // A wrapped count would free the value under live handles.
    if (block_->count.fetch_add(1) + 1 == 0) fatal("Arc reference count overflow");
  }

  void release() {
    if (block_ != nullptr && block_->count.fetch_sub(1) == 1) delete block_;
  }

  Block* block_;
};

}  // namespace vask
