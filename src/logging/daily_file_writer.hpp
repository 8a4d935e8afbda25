// DailyFileWriter: the log's single writer thread. It appends queued lines to "<base>.YYYY-MM-DD" in one
// directory, moving to the next day's file once an event falls after UTC midnight; it never deletes or
// moves an old file. `submit` may be called from any thread and never blocks; `stop` is called once, by
// the owner.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "src/logging/lossy_queue.hpp"

namespace kestrova::logging {

inline constexpr std::size_t kLogQueueCapacity = 128000;

class DailyFileWriter {
 public:
  // Creates the directory (with its parents) and opens the file of `now`'s day for appending, then starts
  // the writer thread. Fails with a text naming the path and the reason.
  static std::expected<std::unique_ptr<DailyFileWriter>, std::string> start(
      std::filesystem::path directory, std::string base_name, std::size_t capacity,
      std::chrono::system_clock::time_point now);

  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Hands a finished line to the writer; drops it when the queue is full or the writer has stopped.
  bool submit(std::chrono::system_clock::time_point time, std::string line);

  // Refuses new lines, lets the thread write out the queue and waits up to `timeout` for it. Returns
  // whether the thread finished in time; if not, it is left to finish on its own.
  bool stop(std::chrono::milliseconds timeout);

 private:
  struct State;
  explicit DailyFileWriter(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;  // shared with the thread, which may outlive a timed-out stop
  std::thread thread_;
  std::future<void> finished_;
  bool stopped_ = false;
};

}  // namespace kestrova::logging
