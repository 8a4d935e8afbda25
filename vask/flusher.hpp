// The flusher: one background thread per open database that, every period, seals and writes the
// current I/O buffer, spends up to half the period on segment cleaning (a callback: one cleaning step
// that reports whether it moved a page), syncs the log file and writes a recovery snapshot when one is
// due (a callback; a failed snapshot is logged and leaves the previous one in force). It bounds how long a completed write
// stays only in memory when nothing else seals its buffer. Dropping the Flusher stops and joins the
// thread; the thread keeps sealing until a cycle finds nothing to seal. A failed seal or cleaning step
// ends the thread; a failed sync is stored as the database's global error, so no later flush claims
// durability.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vask/error.hpp"
#include "vask/pagecache/iobuf.hpp"

namespace vask {

class Flusher {
 public:
  // One cleaning step: true when it moved a page.
  using CleaningStep = std::function<Result<bool>()>;
  // Writes a recovery snapshot when one is due: true when it wrote one.
  using SnapshotStep = std::function<Result<bool>()>;

  Flusher(std::string name, std::shared_ptr<pagecache::IoBufs> iobufs, std::uint64_t period_ms, CleaningStep clean,
          SnapshotStep snapshot = {});
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

 private:
  enum class State { Running, ShuttingDown, ShutDown };
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    State state = State::Running;
  };

  static void run(std::shared_ptr<Shared> shared, std::shared_ptr<pagecache::IoBufs> iobufs,
                  std::chrono::milliseconds period, CleaningStep clean, SnapshotStep snapshot);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace vask
