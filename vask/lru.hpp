// `Lru` decides which pages the page cache drops to keep its materialised pages near the cache capacity.
// The page cache reports every access with the memory the page's value holds; the LRU answers with the
// page ids to page out (usually none) and never touches pages itself.
//
// 256 shards (page id mod 256), each with a capacity of cache_capacity / 256. An access is recorded
// lock-free into the shard's queue block (one atomic increment and one store); the thread that replaces a
// full block drains the queued accesses into the shard's recency list under the shard's try-only lock,
// evicting from the least recent end while the shard is over capacity. Accesses therefore take effect in
// batches of 64 per shard. Sizes are accounted as the next power of two. Drained blocks are released
// through the epoch of the caller's guard, since other threads may still be reading them.
//
// Any thread may call `accessed`; dropping the LRU requires that no thread uses it any more.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "vask/ebr.hpp"
#include "vask/error.hpp"
#include "vask/fastlock.hpp"
#include "vask/pagecache/types.hpp"

namespace vask {

class Lru {
 public:
  static constexpr std::size_t kShards = 256;
  static constexpr std::size_t kBlockSlots = 64;

  // A capacity below 256 bytes (a shard capacity of 0) is refused as Unsupported.
  static Result<std::unique_ptr<Lru>> make(std::uint64_t cache_capacity);
  ~Lru();
  Lru(const Lru&) = delete;
  Lru& operator=(const Lru&) = delete;

  // Records an access of `size` bytes to `pid`; returns the ids to page out, least recent first within a
  // shard.
  std::vector<pagecache::PageId> accessed(pagecache::PageId pid, std::uint64_t size, const ebr::Guard& guard);

  // The bytes a shard accounts for a reported size: the next power of two (1 for 0 and 1).
  static std::uint64_t accounted_size(std::uint64_t size);

 private:
  struct Block;
  // A shard's recency list lives in its entries, linked by shard-local id: a drain moves entries
  // without allocating or chasing list nodes across the heap. Every page id up to the highest one seen
  // has an entry, so an entry is kept to 12 bytes: the accounted size is a power of two, stored as its
  // exponent plus one, and 0 marks an entry that is not listed.
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  struct Entry {
    std::uint32_t newer = kNone;
    std::uint32_t older = kNone;
    std::uint8_t size_code = 0;

    std::uint64_t size() const { return size_code == 0 ? 0 : std::uint64_t{1} << (size_code - 1); }
  };
  static_assert(sizeof(Entry) == 12);
  // The recency list and accounting of one shard; touched only under the shard's lock.
  struct Shard {
    std::vector<Entry> entries;
    std::uint32_t head = kNone;  // most recent
    std::uint32_t tail = kNone;  // least recent
    std::size_t len = 0;
    std::uint64_t capacity = 0;
    std::uint64_t total_size = 0;

    // Applies one access of 2^size_class bytes; appends the local ids it evicts.
    void apply(std::uint64_t local, unsigned size_class, std::vector<std::uint64_t>& evicted);
    void unlink(std::uint32_t local);
    void push_front(std::uint32_t local);
  };
  struct alignas(64) ShardSlot {
    std::atomic<Block*> current_block;
    std::atomic<Block*> full_blocks{nullptr};
    FastLock lock;
    Shard shard;
  };

  explicit Lru(std::uint64_t shard_capacity);

  std::unique_ptr<ShardSlot[]> shards_;
};

}  // namespace vask
