#include "vask/pagecache/pagetable.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "vask/fatal.hpp"
#include "vask/pagecache/page.hpp"

namespace vask::pagecache {
namespace {

static_assert(sizeof(PageSlot) == sizeof(Page*) && PageSlot::is_always_lock_free);
static_assert(sizeof(std::atomic<PageSlot*>) == sizeof(PageSlot*) && std::atomic<PageSlot*>::is_always_lock_free);

template <typename T>
T* zeroed_array(std::size_t count) {
  void* memory = std::calloc(count, sizeof(T));
  if (memory == nullptr) fatal("failed to allocate a page table block");
  return static_cast<T*>(memory);
}

}  // namespace

PageTable::PageTable() : top_(zeroed_array<std::atomic<PageSlot*>>(kTopSlots)) {}

PageTable::~PageTable() {
  const ebr::Guard guard;
  // Every block is visited, not only the run from id 0: a lookup of an id far past the last page
  // creates its block too.
  for (std::size_t i = 0; i < kTopSlots; ++i) {
    PageSlot* block = top_[i].load(std::memory_order_relaxed);
    if (block == nullptr) continue;
    for (std::size_t j = 0; j < kBlockSlots; ++j) {
      prefetch_ahead(block, j, kBlockSlots);
      delete block[j].load(std::memory_order_relaxed);
    }
    std::free(block);
  }
  std::free(top_);
}

PageSlot& PageTable::traverse(PageId pid, const ebr::Guard&) {
  if (pid >= PAGE_ID_LIMIT) {
    fatal(fmt::format("trying to access key of {}, which is higher than 2 ^ {}", pid, PAGE_ID_BITS));
  }
  std::atomic<PageSlot*>& top = top_[pid >> kLowBits];
  PageSlot* block = top.load();
  if (block == nullptr) {
    PageSlot* fresh = zeroed_array<PageSlot>(kBlockSlots);
    if (top.compare_exchange_strong(block, fresh)) {
      block = fresh;
    } else {
      // Another thread installed its block first; nobody saw this one.
      std::free(fresh);
    }
  }
  return block[pid & (kBlockSlots - 1)];
}

void PageTable::prefetch_ahead(const PageSlot* slots, std::size_t at, std::size_t end) {
  if (at + kPrefetchAhead < end) {
    if (const Page* page = slots[at + kPrefetchAhead].load(std::memory_order_relaxed)) __builtin_prefetch(page);
  }
  if (at + kPrefetchAhead / 2 < end) {
    if (const Page* page = slots[at + kPrefetchAhead / 2].load(std::memory_order_relaxed)) page->cache_infos.prefetch();
  }
}

void PageTable::prefetch_ahead(PageId pid, PageId end, const ebr::Guard& guard) {
  // Within a block the slots lie side by side; across its end the walk pays the misses once.
  const std::size_t at = pid & (kBlockSlots - 1);
  const std::size_t block_end = std::min<std::size_t>(kBlockSlots, at + (end - pid));
  prefetch_ahead(&traverse(pid, guard) - at, at, block_end);
}

std::pair<PageSlot*, Page*> PageTable::insert(PageId pid, Page page, const ebr::Guard& guard) {
  PageSlot& slot = traverse(pid, guard);
  Page* record = new Page(std::move(page));
  if (slot.exchange(record) != nullptr) fatal("assertion failed: old.is_null()");
  return {&slot, record};
}

}  // namespace vask::pagecache
