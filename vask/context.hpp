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

#include "vask/config.hpp"
#include "vask/error.hpp"
#include "vask/pagecache/pagecache.hpp"

namespace vask {

class Flusher;

class Context {
 public:
  // Starts the page cache of a started database (recovery of the log, the snapshot and the page table).
  static Result<Context> start(RunningConfig config);

  // Starts the flusher thread `name`: every period it writes the current log buffer, runs cleaning steps
  // (PageCache::attempt_gc) and syncs the log. Replaces a flusher started before.
  void start_flusher(std::string name, std::uint64_t period_ms) const;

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
  };

  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace vask
