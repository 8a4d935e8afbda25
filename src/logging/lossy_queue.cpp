#include "src/logging/lossy_queue.hpp"

#include <utility>

namespace kestrova::logging {

bool LossyLineQueue::try_push(QueuedLine line) {
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || lines_.size() >= capacity_) return false;
    was_empty = lines_.empty();
    lines_.push_back(std::move(line));
  }
  // The consumer only sleeps on an empty queue, so only the first line of a batch needs to wake it.
  if (was_empty) ready_.notify_one();
  return true;
}

bool LossyLineQueue::wait_pop_all(std::deque<QueuedLine>& out) {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !lines_.empty(); });
  if (lines_.empty()) return false;
  if (out.empty()) {
    out.swap(lines_);
  } else {
    for (auto& line : lines_) out.push_back(std::move(line));
    lines_.clear();
  }
  return true;
}

void LossyLineQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

}  // namespace kestrova::logging
