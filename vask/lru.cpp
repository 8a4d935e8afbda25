/*
 * Packs each page access into one 64-bit item, queues it in its shard's current block and, once a
 * block fills, replays the queued items on the shard's recency list. The thread that installs the
 * next block first records its own access, then tries the shard lock and drains the full blocks.
 * `Shard::apply` updates sizes and order and picks the victims, whose shard-local ids are turned
 * back into page ids for the caller.
 */
#include "vask/lru.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <thread>

namespace vask {

struct Lru::Block {
  // Access items plus one, so that 0 always means "claimed but not written yet".
  std::atomic<std::uint64_t> slots[kBlockSlots];
  // Slots claimed so far. It runs past 64 when threads arrive at a full block; a claim of 64 or
  // more holds no slot and sends the thread to install or find a successor.
  std::atomic<std::uint64_t> fill{0};
  std::atomic<Block*> next{nullptr};
};

namespace {

constexpr unsigned kClassShift = 56;
constexpr std::uint64_t kLocalMask = (std::uint64_t{1} << kClassShift) - 1;

// The size class c with 2^c the smallest power of two not below the size.
std::uint64_t size_class(std::uint64_t size) {
  // 4096 gives bit_width(4095) = 12 and 4097 gives 13. The cap at 63 keeps the later shifts of a
  // 64-bit one in range.
  if (size < 2) return 0;
  return std::min<std::uint64_t>(std::bit_width(size - 1), 63);
}

}  // namespace

Result<std::unique_ptr<Lru>> Lru::make(std::uint64_t cache_capacity) {
  if (cache_capacity < kShards) {
    return make_unexpected(Error::unsupported("Please configure the cache capacity to be at least 256 bytes"));
  }
  return std::unique_ptr<Lru>(new Lru(cache_capacity >> 8));
}

Lru::Lru(std::uint64_t shard_capacity) : shards_(new ShardSlot[kShards]) {
  for (std::size_t i = 0; i < kShards; ++i) {
    shards_[i].current_block.store(new Block());
    shards_[i].shard.capacity = shard_capacity;
  }
}

Lru::~Lru() {
  for (std::size_t i = 0; i < kShards; ++i) {
    ShardSlot& slot = shards_[i];
    delete slot.current_block.load();
    // The exchange moves on to the next block before the current one is deleted.
    for (Block* block = slot.full_blocks.load(); block != nullptr;) delete std::exchange(block, block->next.load());
  }
}

std::uint64_t Lru::accounted_size(std::uint64_t size) { return std::uint64_t{1} << size_class(size); }

std::vector<pagecache::PageId> Lru::accessed(pagecache::PageId pid, std::uint64_t size, const ebr::Guard& guard) {
  const std::size_t shard_index = pid % kShards;
  ShardSlot& slot = shards_[shard_index];
  // The class sits in the top 8 bits, the shard-local id in the lower 56. Page 1000 with 5000
  // bytes goes to shard 232 as class 13, local id 3, stored as (13 << 56) + 4.
  const std::uint64_t item = ((size_class(size) << kClassShift) | (pid / kShards)) + 1;

  bool installed = false;
  while (true) {
    Block* block = slot.current_block.load(std::memory_order_acquire);
    const std::uint64_t claimed = block->fill.fetch_add(1, std::memory_order_acq_rel);
    if (claimed < kBlockSlots) {
      block->slots[claimed].store(item, std::memory_order_release);
      if (!installed) return {};
      break;
    }
    // The block is full: whoever installs its successor queues it and then drains.
    Block* fresh = new Block();
    // One thread wins this exchange per full block, so a block is queued once. The losers drop
    // their fresh block and retry on the winner's.
    Block* expected = block;
    if (slot.current_block.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      Block* head = slot.full_blocks.load(std::memory_order_relaxed);
      do {
        block->next.store(head, std::memory_order_relaxed);
      } while (!slot.full_blocks.compare_exchange_weak(head, block, std::memory_order_release, std::memory_order_relaxed));
      installed = true;
    } else {
      delete fresh;
    }
  }

  // If another thread is draining, the full blocks stay queued for a later drain, and this access
  // returns no victims.
  if (!slot.lock.try_lock()) return {};
  std::vector<std::uint64_t> evicted;
  Block* block = slot.full_blocks.exchange(nullptr, std::memory_order_acquire);
  while (block != nullptr) {
    for (auto& stored : block->slots) {
      std::uint64_t value = stored.load(std::memory_order_acquire);
      // A writer that claimed the slot may not have stored its item yet.
      for (int spins = 0; value == 0; ++spins) {
        if (spins < 64) {
          _mm_pause();
        } else {
          std::this_thread::yield();
        }
        value = stored.load(std::memory_order_acquire);
      }
      const std::uint64_t decoded = value - 1;
      slot.shard.apply(decoded & kLocalMask, static_cast<unsigned>(decoded >> kClassShift), evicted);
    }
    Block* done = std::exchange(block, block->next.load(std::memory_order_relaxed));
    guard.reclaim([done] { delete done; });
  }
  slot.lock.unlock();

  std::vector<pagecache::PageId> result;
  result.reserve(evicted.size());
  // Reverses the split: local id 3 in shard 232 is page 3 * 256 + 232 = 1000.
  for (const std::uint64_t local : evicted) result.push_back(local * kShards + shard_index);
  return result;
}

// Joins the neighbours, or moves head or tail when there is none on that side. `len`, `total_size`
// and the size code are left to the caller.
void Lru::Shard::unlink(std::uint32_t local) {
  Entry& entry = entries[local];
  (entry.newer != kNone ? entries[entry.newer].older : head) = entry.older;
  (entry.older != kNone ? entries[entry.older].newer : tail) = entry.newer;
  entry.newer = entry.older = kNone;
}

void Lru::Shard::push_front(std::uint32_t local) {
  Entry& entry = entries[local];
  entry.newer = kNone;
  entry.older = head;
  (head != kNone ? entries[head].newer : tail) = local;
  head = local;
}

void Lru::Shard::apply(std::uint64_t local, unsigned size_class, std::vector<std::uint64_t>& evicted) {
  if (local >= entries.size()) {
    // Grown by a quarter rather than doubled: the table spans every page id, so doubling could leave
    // as many unused entries as used ones.
    if (local >= entries.capacity()) entries.reserve(std::max<std::size_t>(local + 1, entries.capacity() * 5 / 4));
    entries.resize(local + 1);
  }
  const auto id = static_cast<std::uint32_t>(local);
  Entry& entry = entries[local];
  const bool listed = entry.size_code != 0;
  // Must run before the size code changes, as `entry.size()` still gives the old size here, or 0
  // for an unlisted entry.
  total_size = total_size - entry.size() + (std::uint64_t{1} << size_class);
  entry.size_code = static_cast<std::uint8_t>(size_class + 1);
  if (!listed) {
    push_front(id);
    ++len;
  } else if (head != id) {
    unlink(id);
    push_front(id);
  }
  // The entry just accessed is at the head and stays even if it alone exceeds the capacity. With
  // capacity 16 and two entries of 8, an access of 16 makes 32; evicting both brings it to 24,
  // then 16, and the loop stops.
  while (len > 1 && total_size > capacity) {
    const std::uint32_t victim = tail;
    unlink(victim);
    --len;
    Entry& gone = entries[victim];
    total_size -= gone.size();
    // Marks the entry as unlisted, so its next access links it afresh.
    gone.size_code = 0;
    evicted.push_back(victim);
  }
}

}  // namespace vask
