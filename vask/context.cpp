#include "vask/context.hpp"

#include "vask/flusher.hpp"
#include "vask/log.hpp"

namespace vask {

Context::FlusherSlot::FlusherSlot() = default;
Context::FlusherSlot::~FlusherSlot() = default;

Context::Context(RunningConfig config, std::shared_ptr<pagecache::PageCache> pagecache)
    : config_(std::move(config)), pagecache_(std::move(pagecache)), flusher_(std::make_shared<FlusherSlot>()) {}

Result<Context> Context::start(RunningConfig config) {
  VASK_TRACE("vask::context", "starting context");
  auto pagecache = pagecache::PageCache::start(config);
  if (!pagecache) return make_unexpected(pagecache.error());
  return Context(std::move(config), std::move(*pagecache));
}

void Context::start_flusher(std::string name, std::uint64_t period_ms) const {
  auto flusher = std::make_unique<Flusher>(std::move(name), pagecache_->log().shared_iobufs(), period_ms,
                                           [pagecache = pagecache_] { return pagecache->attempt_gc(); });
  std::unique_ptr<Flusher> previous;
  {
    std::lock_guard lock(flusher_->mutex);
    previous = std::exchange(flusher_->flusher, std::move(flusher));
  }
}

}  // namespace vask
