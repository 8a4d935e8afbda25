// FifoQueue: the unbounded multi-producer, multi-consumer queue of the background work sets. Items leave
// in exactly the order they arrived, whichever threads pushed them (the index queues rely on it: within a
// kind, queue order is sequence order), and size() is exact for the queue at the moment it is read. A
// queue may also count its items into a counter it shares with other queues of a group, so that the
// group's length is one read. A short mutex section per push, pop and take_all; nothing blocks beyond
// it. Any thread may call any member.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrova::tasks {

template <typename T>
class FifoQueue {
 public:
  FifoQueue() = default;
  // Counts its items into `group` as well, which must outlive the queue.
  explicit FifoQueue(std::atomic<std::size_t>* group) : group_(group) {}
  FifoQueue(const FifoQueue&) = delete;
  FifoQueue& operator=(const FifoQueue&) = delete;

  void push(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    size_.store(items_.size(), std::memory_order_relaxed);
    if (group_ != nullptr) group_->fetch_add(1, std::memory_order_relaxed);
  }

  // The oldest item; nothing when the queue is empty.
  std::optional<T> pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_relaxed);
    if (group_ != nullptr) group_->fetch_sub(1, std::memory_order_relaxed);
    return item;
  }

  // Every item the queue holds, oldest first, in one lock section: a consumer that empties the queue
  // holds the producers up once instead of once per item.
  std::deque<T> take_all() {
    std::deque<T> items;
    std::lock_guard lock(mutex_);
    items.swap(items_);
    size_.store(0, std::memory_order_relaxed);
    if (group_ != nullptr) group_->fetch_sub(items.size(), std::memory_order_relaxed);
    return items;
  }

  // Read without taking the lock.
  std::size_t size() const { return size_.load(std::memory_order_relaxed); }
  bool empty() const { return size() == 0; }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
  std::atomic<std::size_t> size_{0};
  std::atomic<std::size_t>* group_ = nullptr;
};

}  // namespace kestrova::tasks
