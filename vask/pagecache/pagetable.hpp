// `PageTable`: every page id (0 to 2^37 - 1) maps to one atomic slot holding the current record of that
// page. A 4 MiB top level of 2^19 block pointers is reserved zeroed up front; the 2 MiB second-level
// blocks of 2^18 slots each are made zeroed on first use. The table only finds and creates slots and
// frees what is left at teardown; the page cache swaps records in and out of slots by compare-and-swap.
//
// Lock-free: any number of threads traverse and insert at once. Slots, once filled, never become empty.
// A record displaced from a slot is no longer owned by the table (the page cache retires it through the
// epoch). Teardown requires that no other thread uses the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "vask/ebr.hpp"
#include "vask/pagecache/types.hpp"

namespace vask::pagecache {

struct Page;
using PageSlot = std::atomic<Page*>;

class PageTable {
 public:
  PageTable();
  ~PageTable();
  PageTable(const PageTable&) = delete;
  PageTable& operator=(const PageTable&) = delete;

  // The slot of `pid`, creating its second-level block when needed. An id of 2^37 or more is an engine
  // defect and stops the process.
  PageSlot& traverse(PageId pid, const ebr::Guard& guard);

  // Moves `page` into a new heap record stored into the empty slot of `pid`; returns the slot and the
  // record. A slot that was not empty is an engine defect.
  std::pair<PageSlot*, Page*> insert(PageId pid, Page page, const ebr::Guard& guard);

  // A walk over the pages in id order reads three places for each (slot, record, fragment list), each
  // likely a cache miss. Asked for at each page, this starts loading the record `kPrefetchAhead` pages
  // on and the fragment list of the page half as far on, whose record was asked for before.
  static constexpr PageId kPrefetchAhead = 16;
  static void prefetch_ahead(const PageSlot* slots, std::size_t at, std::size_t end);
  void prefetch_ahead(PageId pid, PageId end, const ebr::Guard& guard);

 private:
  static constexpr unsigned kLowBits = 18;
  static constexpr std::size_t kTopSlots = std::size_t{1} << (PAGE_ID_BITS - kLowBits);
  static constexpr std::size_t kBlockSlots = std::size_t{1} << kLowBits;

  // Zero-filled memory read as an array of empty slots; calloc leaves untouched pages unmapped.
  std::atomic<PageSlot*>* top_;
};

}  // namespace vask::pagecache
