// `Context`: what every tree of one open database shares: the running settings, the page cache and the
// slot of the background log flusher. Copies share the same parts (reference counts); when the last copy
// goes, the flusher stops and is joined first, then the page cache (and with it the log and the data
// file) is released. Any thread may copy and use a Context.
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

  const RunningConfig& config() const { return config_; }
  pagecache::PageCache& pagecache() const { return *pagecache_; }

 private:
  struct FlusherSlot {
    FlusherSlot();
    ~FlusherSlot();
    std::mutex mutex;
    std::unique_ptr<Flusher> flusher;
  };

  Context(RunningConfig config, std::shared_ptr<pagecache::PageCache> pagecache);

  // Released in reverse order: the flusher stops before the page cache it cleans can go.
  RunningConfig config_;
  std::shared_ptr<pagecache::PageCache> pagecache_;
  std::shared_ptr<FlusherSlot> flusher_;
};

}  // namespace vask
