// FifoQueue: the unbounded multi-producer, multi-consumer queue of the background work sets. Items leave
// in exactly the order they arrived, whichever threads pushed them (the index queues rely on it: within a
// kind, queue order is sequence order), and size() is exact for the queue at the moment it is read. A
// queue may also count its items, and the records they carry, into a QueueGroup it shares with other
// queues, so that the group's length and weight are one read each. A short mutex section per push, pop
// and take_all; nothing blocks beyond it. Any thread may call any member.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrova::tasks {

// The items of a group of queues and the records they carry, each kept as items come and go. An item
// counts as many records as the function its queue was given says, and at least one: an item of a bulk
// write holds thousands of records, so the items alone say little about the memory a group holds.
struct QueueGroup {
  std::atomic<std::size_t> items{0};
  std::atomic<std::size_t> records{0};
};

template <typename T>
class FifoQueue {
 public:
  // The records an item carries.
  using RecordsOf = std::size_t (*)(const T&);

  FifoQueue() = default;
  // Counts its items and their records into `group` as well, which must outlive the queue.
  FifoQueue(QueueGroup* group, RecordsOf records_of) : group_(group), records_of_(records_of) {}
  FifoQueue(const FifoQueue&) = delete;
  FifoQueue& operator=(const FifoQueue&) = delete;

  void push(T item) {
    const std::size_t records = weight(item);
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    size_.store(items_.size(), std::memory_order_relaxed);
    if (group_ != nullptr) {
      group_->items.fetch_add(1, std::memory_order_relaxed);
      group_->records.fetch_add(records, std::memory_order_relaxed);
    }
  }

  // The oldest item; nothing when the queue is empty.
  std::optional<T> pop() {
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
      size_.store(items_.size(), std::memory_order_relaxed);
    }
    leave(1, weight(*item));
    return item;
  }

  // Every item the queue holds, oldest first, in one lock section: a consumer that empties the queue
  // holds the producers up once instead of once per item.
  std::deque<T> take_all() {
    std::deque<T> items;
    {
      std::lock_guard lock(mutex_);
      items.swap(items_);
      size_.store(0, std::memory_order_relaxed);
    }
    std::size_t records = 0;
    if (group_ != nullptr) {
      for (const T& item : items) records += weight(item);
    }
    leave(items.size(), records);
    return items;
  }

  // Read without taking the lock.
  std::size_t size() const { return size_.load(std::memory_order_relaxed); }
  bool empty() const { return size() == 0; }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
  std::atomic<std::size_t> size_{0};
  std::size_t weight(const T& item) const {
    if (records_of_ == nullptr) return 1;
    return std::max<std::size_t>(records_of_(item), 1);
  }

  void leave(std::size_t items, std::size_t records) {
    if (group_ == nullptr) return;
    group_->items.fetch_sub(items, std::memory_order_relaxed);
    group_->records.fetch_sub(records, std::memory_order_relaxed);
  }

  QueueGroup* group_ = nullptr;
  RecordsOf records_of_ = nullptr;
};

}  // namespace kestrova::tasks
