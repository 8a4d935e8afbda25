// `Context`: what every tree of one open database shares: the running settings, the page cache and the
// slot of the background log flusher. Copies share one state (a reference count). When the last copy
// goes, the flusher stops and is joined first, then the page cache (and with it the log) is released, and
// the release waits until no background write of the log holds the data file any more, so the database
// can be opened again at once. Any thread may copy and use a Context.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vask/config.hpp"
#include "vask/error.hpp"
#include "vask/oneshot.hpp"
#include "vask/pagecache/pagecache.hpp"

namespace vask {

class Flusher;

class Context {
 public:
  // Starts the page cache of a started database (recovery of the log, the snapshot and the page table).
  static Result<Context> start(RunningConfig config);

  // Starts the flusher thread `name`: every period it writes the current log buffer, runs cleaning steps
  // (PageCache::attempt_gc), syncs the log and writes a recovery snapshot when one is due
  // (PageCache::snapshot_if_due). Replaces a flusher started before.
  void start_flusher(std::string name, std::uint64_t period_ms) const;

  // Flushes the log on a thread of the engine's I/O pool; the receiver gets the result once every log
  // write reserved before the call is durable. Requests that arrive while a flush job runs are served
  // together by its next round, so one database never holds more than one pool thread waiting for its
  // log, and the writes those waits depend on always find a thread.
  OneShot<Result<std::size_t>> flush_async() const;

  const RunningConfig& config() const { return state_->config; }
  pagecache::PageCache& pagecache() const { return *state_->pagecache; }

 private:
  struct State {
    State(RunningConfig config, std::shared_ptr<pagecache::PageCache> pagecache);
    ~State();
    RunningConfig config;
    std::shared_ptr<pagecache::PageCache> pagecache;
    std::mutex flusher_mutex;
    std::unique_ptr<Flusher> flusher;
    // Asynchronous flush requests waiting for the next round, and whether a job runs the rounds.
    std::mutex async_flush_mutex;
    std::vector<OneShotFiller<Result<std::size_t>>> async_flush_waiting;
    bool async_flush_running = false;
  };

  static void run_async_flushes(const std::shared_ptr<State>& state);

  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace vask
