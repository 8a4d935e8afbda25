// LossyLineQueue: the bounded hand-over between every logging thread and the one log writer thread. A
// producer never waits: a line offered while the queue is full (or closed) is dropped. Safe for many
// producers and one consumer at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace kestrova::logging {

// One formatted line and the instant of its event, which decides the day's file it goes to.
struct QueuedLine {
  std::chrono::system_clock::time_point time;
  std::string text;
};

class LossyLineQueue {
 public:
  explicit LossyLineQueue(std::size_t capacity) : capacity_(capacity) {}
  LossyLineQueue(const LossyLineQueue&) = delete;
  LossyLineQueue& operator=(const LossyLineQueue&) = delete;

  // Queues the line unless the queue is full or closed; returns whether it was queued.
  bool try_push(QueuedLine line);

  // Blocks until a line is queued or the queue is closed, then moves every queued line into `out`
  // (appended). Returns false once the queue is closed and empty: the consumer is done.
  bool wait_pop_all(std::deque<QueuedLine>& out);

  // Refuses every later line and wakes the consumer; lines already queued are still handed out.
  void close();

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<QueuedLine> lines_;
  bool closed_ = false;
};

}  // namespace kestrova::logging
