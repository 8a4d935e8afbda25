/*
 * Drains a bounded queue of finished lines into one file per UTC day on a background thread.
 * Callers only push to the queue; the thread takes whole batches, picks the file by each line's
 * own time and flushes after the batch. The queue and the file live in a State that the object and
 * the thread own jointly, so a thread detached by a timed-out stop can still finish its work.
 */
#include "src/logging/daily_file_writer.hpp"

#include <deque>
#include <system_error>
#include <utility>

#include <spdlog/common.h>
#include <spdlog/details/file_helper.h>

#include "src/logging/line_format.hpp"

namespace kestrova::logging {

using std::chrono::system_clock;

struct DailyFileWriter::State {
  State(std::filesystem::path dir, std::string base, std::size_t capacity)
      : directory(std::move(dir)), base_name(std::move(base)), queue(capacity) {}

  // Opens the file of the day holding `time`; on failure the file stays closed and `reason` says why.
  bool open_day(system_clock::time_point time, std::string& reason) {
    const std::filesystem::path path = directory / daily_file_name(base_name, time);
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
      reason = "cannot create " + directory.string() + ": " + error.message();
      file.close();
      file_open = false;
      return false;
    }
    try {
      file.open(path.string());
    } catch (const spdlog::spdlog_ex& failure) {
      reason = failure.what();
      file_open = false;
      return false;
    }
    file_open = true;
    day_end = next_utc_midnight(time);
    return true;
  }

  void write(const QueuedLine& line) {
    std::string ignored;
    // day_end is only an upper bound: a line stamped exactly 00:00:00 opens the new day's file,
    // while one stamped 23:59:59 that comes out of the queue after it still goes into that new
    // file.
    if (line.time >= day_end) open_day(line.time, ignored);
    if (!file_open) return;
    spdlog::memory_buf_t buffer;
    buffer.append(line.text.data(), line.text.data() + line.text.size());
    try {
      file.write(buffer);
    } catch (const spdlog::spdlog_ex&) {
      // A write failure stays inside the writer: logging never fails for the caller.
    }
  }

  void run() {
    std::deque<QueuedLine> batch;
    while (queue.wait_pop_all(batch)) {
      // A day whose file could not be opened is retried once per batch, not once per line.
      if (!file_open && !batch.empty()) {
        std::string ignored;
        open_day(batch.front().time, ignored);
      }
      for (const QueuedLine& line : batch) write(line);
      batch.clear();
      try {
        if (file_open) file.flush();
      } catch (const spdlog::spdlog_ex&) {
      }
    }
    // Closed before run() returns, so finished_ becomes ready only after the file is closed.
    file.close();
  }

  const std::filesystem::path directory;
  const std::string base_name;
  LossyLineQueue queue;
  spdlog::details::file_helper file;  // touched by the writer thread only, after start
  bool file_open = false;
  system_clock::time_point day_end{};
};

DailyFileWriter::DailyFileWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<DailyFileWriter>, std::string> DailyFileWriter::start(
    std::filesystem::path directory, std::string base_name, std::size_t capacity,
    system_clock::time_point now) {
  auto state = std::make_shared<State>(std::move(directory), std::move(base_name), capacity);
  std::string reason;
  // Opened before the thread exists, so that a bad path is reported to the caller and the file
  // needs no lock.
  if (!state->open_day(now, reason)) return std::unexpected(reason);

  std::unique_ptr<DailyFileWriter> writer(new DailyFileWriter(state));
  std::promise<void> finished;
  // The future has to be taken before the promise moves into the thread's lambda.
  writer->finished_ = finished.get_future();
  try {
    writer->thread_ = std::thread([state, done = std::move(finished)]() mutable {
      state->run();
      done.set_value();
    });
  } catch (const std::system_error& failure) {
    // Returning destroys `writer`, whose stop() finds no joinable thread and does not wait.
    return std::unexpected(std::string("cannot start the log writer thread: ") + failure.what());
  }
  return writer;
}

// Returns at once after an earlier stop(). Without one, the thread must be joined or detached
// here, since destroying a joinable std::thread terminates the process.
DailyFileWriter::~DailyFileWriter() { stop(std::chrono::seconds(1)); }

bool DailyFileWriter::submit(system_clock::time_point time, std::string line) {
  return state_->queue.try_push(QueuedLine{time, std::move(line)});
}

bool DailyFileWriter::stop(std::chrono::milliseconds timeout) {
  if (stopped_) return true;
  stopped_ = true;
  state_->queue.close();
  if (!thread_.joinable()) return true;
  // std::thread has no join with a time limit, so the future carries the timeout.
  if (finished_.wait_for(timeout) == std::future_status::ready) {
    thread_.join();
    return true;
  }
  thread_.detach();
  return false;
}

}  // namespace kestrova::logging
