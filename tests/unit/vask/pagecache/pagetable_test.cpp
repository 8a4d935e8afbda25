/*
 * Checks how page ids map to slots: 2^18 neighbouring ids share one block, which is created on
 * first use even when threads race for it. Ids at the limit and inserts into a filled slot abort
 * the process.
 */
#include "vask/pagecache/pagetable.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "vask/pagecache/page.hpp"

namespace vask::pagecache {
namespace {

TEST(PageTable, SlotsAreStableAndBlocksAreSharedByFirstUse) {
  PageTable table;
  const ebr::Guard guard;
  EXPECT_EQ(&table.traverse(1, guard), &table.traverse(0, guard) + 1);
  EXPECT_EQ(&table.traverse(262143, guard), &table.traverse(0, guard) + 262143);
  // 2^18 opens the second block.
  PageSlot& second = table.traverse(262144, guard);
  EXPECT_EQ(&table.traverse(262145, guard), &second + 1);
  EXPECT_EQ(second.load(), nullptr);
  // The last usable id.
  auto [slot, page] = table.insert(PAGE_ID_LIMIT - 1, Page{}, guard);
  EXPECT_EQ(slot, &table.traverse(137438953471ULL, guard));
  EXPECT_EQ(slot->load(), page);
}

TEST(PageTable, RacingFirstUsesOfABlockAgreeOnOneSlot) {
  for (int round = 0; round < 20; ++round) {
    PageTable table;
    // Slot 17 of block round + 3, so round 0 uses 786432 + 17 = 786449. The table is new in each
    // round, so the threads can meet a block that does not exist yet.
    const PageId pid = 262144ULL * (round + 3) + 17;
    std::vector<PageSlot*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
      threads.emplace_back([&, t] {
        const ebr::Guard guard;
        seen[t] = &table.traverse(pid, guard);
      });
    }
    for (auto& thread : threads) thread.join();
    for (PageSlot* slot : seen) EXPECT_EQ(slot, seen[0]);
  }
}

TEST(PageTableDeathTest, IdsPastTheTableAndRefilledSlotsStopTheProcess) {
  PageTable table;
  const ebr::Guard guard;
  EXPECT_DEATH(table.traverse(PAGE_ID_LIMIT, guard), "trying to access key of 137438953472, which is higher than 2 \\^ 37");
  // EXPECT_DEATH runs its statement in a child process, so this table is still usable here.
  table.insert(3, Page{}, guard);
  EXPECT_DEATH(table.insert(3, Page{}, guard), "assertion failed: old.is_null\\(\\)");
}

}  // namespace
}  // namespace vask::pagecache
