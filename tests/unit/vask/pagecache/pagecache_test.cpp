#include "vask/pagecache/pagecache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/unit/vask/pagecache/log_fixture.hpp"
#include "tests/unit/vask/support/support.hpp"

namespace vask::pagecache {
namespace {

using testing::TempDir;
using testing::text;

// Raw bytes logged as a page's whole version: a payload the page cache must refuse to take for a node.
struct RawPayload {
  std::vector<std::uint8_t> bytes;
};

}  // namespace
}  // namespace vask::pagecache

template <>
struct vask::serialization::Codec<vask::pagecache::RawPayload> {
  static std::uint64_t size(const vask::pagecache::RawPayload& raw) { return raw.bytes.size(); }
  static void write(const vask::pagecache::RawPayload& raw, Output& out) {
    std::copy(raw.bytes.begin(), raw.bytes.end(), out.begin());
    out = out.subspan(raw.bytes.size());
  }
};

namespace vask::pagecache {
namespace {

IVec iv(std::string_view text) { return IVec(text); }


// A leaf holding one entry "k" -> value.
Node leaf_holding(std::string_view value) {
  Node node = Node::empty_leaf();
  node.data = Data{Leaf{{iv("k")}, {iv(value)}}};
  return node;
}

Link set(std::string_view key, std::string_view value) { return Link{Link::Set{iv(key), iv(value)}}; }

class PageCacheTest : public ::testing::Test {
 protected:
  Config config() const { return Config().path(dir_.path()).flush_every_ms(std::nullopt).segment_size(segment_size_); }

  void open() {
    auto running = config().open_running().value();
    file_ = running.file;
    cache_ = PageCache::start(std::move(running)).value();
  }

  // Drops the page cache and waits (bounded) until no log write holds the data file.
  void close() {
    cache_.reset();
    for (int i = 0; i < 5000 && !file_.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // For tests that log a page's message straight into the log, which the page table never learns of:
  // the snapshot the close leaves would not name it, so the snapshots go and the next open rebuilds
  // from the log alone.
  void close_leaving_only_the_log() {
    close();
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with("snap.")) std::filesystem::remove(entry.path());
    }
  }

  void TearDown() override { close(); }

  PageView allocate(std::string_view value, PageId* pid = nullptr) {
    const ebr::Guard guard;
    auto [id, view] = cache_->allocate(leaf_holding(value), guard).value();
    if (pid != nullptr) *pid = id;
    return view;
  }

  PageId allocate_id(std::string_view value) {
    PageId pid = 0;
    allocate(value, &pid);
    return pid;
  }

  // The value of "k" on the page, or "absent" when the page reads as none.
  std::string value_of(PageId pid) {
    const ebr::Guard guard;
    auto node = cache_->get(pid, guard).value();
    if (!node) return "absent";
    const auto entry = (**node).leaf_pair_for_key(testing::bytes_of({'k'}));
    return entry ? text(*entry->value) : "no k";
  }

  PageView current(PageId pid) {
    const ebr::Guard guard;
    return cache_->peek(pid, guard).value();
  }

  std::size_t blob_files() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path() / "blobs")) ++n;
    return n;
  }

  TempDir dir_;
  std::size_t segment_size_ = 4096;
  std::shared_ptr<PageCache> cache_;
  std::weak_ptr<fs::File> file_;
};

TEST_F(PageCacheTest, ANewDatabaseGetsCatalogAndCounterAndReopensWithThem) {
  open();
  EXPECT_EQ(cache_->high_water_mark(), 2u);
  EXPECT_TRUE(cache_->free_list().empty());
  EXPECT_FALSE(cache_->reopened());
  EXPECT_EQ(cache_->next_id(), 0u);
  {
    const ebr::Guard guard;
    EXPECT_TRUE(cache_->get_meta(guard).value()->update->as_meta().inner.empty());
    EXPECT_EQ(cache_->get_idgen(guard).value().second, 0u);
  }
  EXPECT_EQ(allocate_id("a"), 2u);
  EXPECT_EQ(allocate_id("b"), 3u);
  EXPECT_EQ(cache_->debug(), "PageCache { max: 4 free: [] }\n");
  close();

  open();
  EXPECT_TRUE(cache_->reopened());
  EXPECT_EQ(cache_->next_id(), 2u * 1000000);
  EXPECT_EQ(cache_->persisted_id(), 0u);
  EXPECT_EQ(cache_->high_water_mark(), 4u);
  EXPECT_EQ(value_of(3), "b");
}

TEST_F(PageCacheTest, AReopenedDatabaseLoadsPagesLazilyAndFreedOnesAsFree) {
  open();
  std::vector<PageView> views;
  for (int i = 2; i < 10; ++i) views.push_back(allocate("v" + std::to_string(i)));
  {
    const ebr::Guard guard;
    ASSERT_TRUE(cache_->free(7, views[5], guard).value().ok());
  }
  close();

  open();
  EXPECT_EQ(cache_->high_water_mark(), 10u);
  EXPECT_EQ(cache_->free_list(), std::vector<PageId>{7});
  for (PageId pid = 2; pid < 10; ++pid) {
    const PageView page = current(pid);
    EXPECT_EQ(page->update != nullptr, pid == 7) << pid;
    EXPECT_EQ(page->ts(), 0u) << pid;
  }
  EXPECT_EQ(value_of(7), "absent");
  EXPECT_EQ(value_of(5), "v5");
  // The freed id is reused before the high-water mark moves.
  EXPECT_EQ(allocate_id("again"), 7u);
}

TEST_F(PageCacheTest, IdsTheLogNeverNamedLoadAsFreePagesWithoutFragments) {
  open();
  EXPECT_EQ(allocate_id("two"), 2u);
  {
    // Page 5 is logged without 3 and 4 ever being written.
    const ebr::Guard guard;
    auto reservation = cache_->log().reserve(LogKind::Replace, 5, leaf_holding("five"), guard).value();
    ASSERT_TRUE(std::move(reservation).complete());
  }
  ASSERT_TRUE(cache_->flush());
  close_leaving_only_the_log();

  open();
  EXPECT_EQ(cache_->high_water_mark(), 6u);
  EXPECT_EQ(cache_->free_list(), (std::vector<PageId>{4, 3}));
  EXPECT_TRUE(current(3)->cache_infos.empty());
  EXPECT_EQ(value_of(3), "absent");
  EXPECT_EQ(value_of(5), "five");
  EXPECT_EQ(allocate_id("x"), 4u);
  EXPECT_EQ(allocate_id("y"), 3u);
  EXPECT_EQ(allocate_id("z"), 6u);
}

TEST_F(PageCacheTest, ReservedIdsAreRefused) {
  open();
  const ebr::Guard guard;
  for (const PageId pid : {META_PAGE_ID, COUNTER_PAGE_ID, BATCH_MANIFEST_PAGE_ID}) {
    const auto read = cache_->get(pid, guard);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(),
              "Unsupported: you are not able to iterate over the first couple pages, which are reserved for storing "
              "metadata and monotonic ID generator info");
    const auto freed = cache_->free(pid, *cache_->peek(META_PAGE_ID, guard), guard);
    ASSERT_FALSE(freed);
    EXPECT_EQ(freed.error().display(),
              "Unsupported: you are not able to free the first couple pages, which are allocated for system internal "
              "purposes");
  }
}

TEST_F(PageCacheTest, FreedIdsWaitForTheEpochAndEvictionDropsOnlyLiveValues) {
  open();
  PageId freed = 0;
  {
    const ebr::Guard guard;
    const PageView view = allocate("gone", &freed);
    ASSERT_TRUE(cache_->free(freed, view, guard).value().ok());
    // Still pinned: a reader of the freed page may be around, so the id is not handed out.
    EXPECT_NE(allocate_id("other"), freed);
    EXPECT_EQ(value_of(freed), "absent");
  }
  ebr::barrier();
  EXPECT_EQ(allocate_id("reused"), freed);

  const PageId live = allocate_id("live");
  const PageId gone = allocate_id("free");
  {
    const ebr::Guard guard;
    ASSERT_TRUE(cache_->free(gone, current(gone), guard).value().ok());
  }
  const Page* meta_before = current(META_PAGE_ID).read;
  const Page* free_before = current(gone).read;
  {
    const ebr::Guard guard;
    cache_->page_out({META_PAGE_ID, COUNTER_PAGE_ID, gone, live}, guard);
  }
  EXPECT_EQ(current(META_PAGE_ID).read, meta_before);
  EXPECT_TRUE(current(COUNTER_PAGE_ID)->update);
  EXPECT_EQ(current(gone).read, free_before);
  EXPECT_FALSE(current(live)->update);
  EXPECT_EQ(current(live)->cache_infos.size(), 1u);
  // The next read pulls it back from the log.
  EXPECT_EQ(value_of(live), "live");
  EXPECT_TRUE(current(live)->update);
}

TEST_F(PageCacheTest, NineLinksAreAppendedAndTheTenthWritesTheWholeNode) {
  open();
  PageId pid = 0;
  PageView view = allocate("base", &pid);
  EXPECT_EQ(view->ts(), 1u);
  const ebr::Guard guard;
  for (int i = 0; i < 9; ++i) {
    auto linked = cache_->link(pid, view, set("key" + std::to_string(i), "v"), guard).value();
    ASSERT_TRUE(linked.ok());
    view = linked.view();
  }
  EXPECT_EQ(view->cache_infos.size(), 10u);
  EXPECT_EQ(view->ts(), 10u);
  auto consolidated = cache_->link(pid, view, set("key9", "v"), guard).value();
  ASSERT_TRUE(consolidated.ok());
  EXPECT_EQ(consolidated.view()->cache_infos.size(), 1u);
  EXPECT_EQ(consolidated.view()->ts(), 11u);
  EXPECT_EQ(consolidated.view()->update->as_node().len(), 11u);
}

TEST_F(PageCacheTest, ALinkLosingToARelocationRetriesAndOneLosingToAChangeGetsItsLinkBack) {
  open();
  PageId pid = 0;
  const PageView seen = allocate("base", &pid);
  const ebr::Guard guard;
  // A relocation keeps the ts: the stale link is retried by the page cache and lands.
  ASSERT_TRUE(cache_->rewrite_page(pid, seen->cache_infos.front().pointer.offset, guard));
  ASSERT_NE(current(pid).read, seen.read);
  auto linked = cache_->link(pid, seen, set("x", "1"), guard).value();
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked.view()->ts(), seen->ts() + 1);
  EXPECT_TRUE(linked.view()->update->as_node().leaf_pair_for_key(testing::bytes_of({'x'})));

  // A real change since: failure, with the current view and the link given back.
  const PageView stale = linked.view();
  ASSERT_TRUE(cache_->link(pid, stale, set("y", "2"), guard).value().ok());
  auto lost = cache_->link(pid, stale, set("z", "3"), guard).value();
  ASSERT_FALSE(lost.ok());
  ASSERT_TRUE(lost.current());
  EXPECT_EQ(lost.current()->read, current(pid).read);
  EXPECT_EQ(lost.given_back(), set("z", "3"));

  // A freed page reports no view.
  ASSERT_TRUE(cache_->free(pid, current(pid), guard).value().ok());
  auto on_free = cache_->link(pid, stale, set("w", "4"), guard).value();
  EXPECT_FALSE(on_free.ok());
  EXPECT_FALSE(on_free.current());
}

// Leaf versions share the strings of long values instead of counting each one (borrowing); every way a
// version can end (replaced by a link, a consolidation or a relocation, losing its swap, outliving the
// version it borrowed from) must leave each value readable and counted once, which the sanitizers check.
TEST_F(PageCacheTest, LeafVersionsHandLongValuesOnWithoutLosingOrDroppingThem) {
  open();
  const auto long_text = [](std::string_view tag) { return std::string(tag) + std::string(40, '-'); };
  const PageId pid = allocate_id(long_text("base"));
  const auto link_current = [&](Link link) {
    const ebr::Guard guard;
    return cache_->link(pid, current(pid), std::move(link), guard).value().ok();
  };
  const auto settle_and_read = [&] {
    ebr::barrier();
    return value_of(pid);
  };

  ASSERT_TRUE(link_current(set("k", long_text("overwritten"))));
  EXPECT_EQ(settle_and_read(), long_text("overwritten"));
  {
    const ebr::Guard guard;
    const PageView stale = current(pid);
    ASSERT_TRUE(cache_->link(pid, stale, set("m", long_text("inserted")), guard).value().ok());
    EXPECT_FALSE(cache_->link(pid, stale, set("k", long_text("lost")), guard).value().ok());
  }
  EXPECT_EQ(settle_and_read(), long_text("overwritten"));

  // A relocation replaces the version a pending link borrowed from; the link claims its own counts.
  {
    const ebr::Guard guard;
    const PageView seen = current(pid);
    ASSERT_TRUE(cache_->rewrite_page(pid, seen->cache_infos.front().pointer.offset, guard));
    ASSERT_TRUE(cache_->link(pid, seen, set("k", long_text("after move")), guard).value().ok());
  }
  EXPECT_EQ(settle_and_read(), long_text("after move"));

  ASSERT_TRUE(link_current(Link{Link::Del{iv("m")}}));
  // Links until the page is written whole again.
  int round = 0;
  do {
    ASSERT_TRUE(link_current(set("k", long_text("round " + std::to_string(round++)))));
  } while (current(pid)->cache_infos.size() > 1);
  const std::string last = value_of(pid);
  EXPECT_EQ(settle_and_read(), last);
  {
    const ebr::Guard guard;
    cache_->page_out({pid}, guard);
  }
  EXPECT_EQ(settle_and_read(), last);
}

TEST_F(PageCacheTest, TheRewriteFlagKeepsTheTsAndNeverRetries) {
  open();
  PageId pid = 0;
  const PageView seen = allocate("base", &pid);
  const ebr::Guard guard;
  auto rewritten = cache_->cas_page(pid, seen, Update{leaf_holding("base")}, true, guard).value();
  ASSERT_TRUE(rewritten.ok());
  EXPECT_EQ(rewritten.view()->ts(), seen->ts());
  // Against the record it displaced (same ts): a rewrite gives up, an ordinary swap retries and lands.
  auto gave_up = cache_->cas_page(pid, seen, Update{leaf_holding("other")}, true, guard).value();
  EXPECT_FALSE(gave_up.ok());
  EXPECT_TRUE(gave_up.current());
  auto retried = cache_->cas_page(pid, seen, Update{leaf_holding("changed")}, false, guard).value();
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(retried.view()->ts(), seen->ts() + 1);
  EXPECT_EQ(value_of(pid), "changed");
}

TEST_F(PageCacheTest, RelocationMovesPagesOutOfASegmentWithoutChangingThem) {
  segment_size_ = 1024;
  open();
  const ebr::Guard guard;
  PageId small = 0;
  const PageView small_view = allocate("small", &small);
  const LogOffset elsewhere = small_view->cache_infos.front().pointer.offset + 8 * segment_size_;
  // No fragment in that segment: nothing moves.
  ASSERT_TRUE(cache_->rewrite_page(small, elsewhere, guard));
  EXPECT_EQ(current(small).read, small_view.read);

  // A lone blob fragment moves by re-logging its pointer; the blob is neither read nor copied.
  PageId big = 0;
  const PageView big_view = allocate(std::string(400, 'b'), &big);
  const CacheInfo blob = big_view->cache_infos.front();
  ASSERT_TRUE(blob.pointer.is_blob());
  const std::size_t blobs = blob_files();
  // The cached value moves with its measure, which is what the LRU goes on accounting for the page.
  const std::uint64_t measured = big_view->memory();
  ASSERT_GT(measured, 400u);
  ASSERT_TRUE(cache_->rewrite_page(big, blob.pointer.offset, guard));
  const CacheInfo moved = current(big)->cache_infos.front();
  EXPECT_TRUE(moved.pointer.is_blob());
  EXPECT_EQ(moved.pointer.blob_lsn, blob.pointer.blob_lsn);
  EXPECT_NE(moved.lsn, blob.lsn);
  EXPECT_EQ(moved.ts, blob.ts);
  EXPECT_EQ(blob_files(), blobs);
  EXPECT_EQ(current(big)->memory(), measured);
  cache_->page_out({big}, guard);
  EXPECT_EQ(current(big)->memory(), 0u);
  EXPECT_EQ(value_of(big), std::string(400, 'b'));

  // The catalog and the counter keep their ids and values; a freed page moves as Free.
  for (const PageId reserved : {META_PAGE_ID, COUNTER_PAGE_ID}) {
    const PageView before = current(reserved);
    ASSERT_TRUE(cache_->rewrite_page(reserved, before->cache_infos.front().pointer.offset, guard));
    const PageView after = current(reserved);
    EXPECT_NE(after->cache_infos.front().lsn, before->cache_infos.front().lsn);
    EXPECT_EQ(after->ts(), before->ts());
    EXPECT_EQ(after->update->debug(), before->update->debug());
  }
  ASSERT_TRUE(cache_->free(small, current(small), guard).value().ok());
  const CacheInfo freed = current(small)->cache_infos.front();
  ASSERT_TRUE(cache_->rewrite_page(small, freed.pointer.offset, guard));
  EXPECT_TRUE(current(small)->update->is_free());
  EXPECT_NE(current(small)->cache_infos.front().lsn, freed.lsn);

  // Nothing to clean: no step is taken and nothing is logged.
  while (cache_->log().iobufs().segment_cleaner()->pop()) {
  }
  const Lsn reserved = cache_->log().max_reserved_lsn();
  EXPECT_FALSE(cache_->attempt_gc().value());
  EXPECT_EQ(cache_->log().max_reserved_lsn(), reserved);
}

// A relocated blob is named by an lsn older than its fragment's, so its fragments are listed in the wide
// form: deltas linked onto it, paging it out and back in, the snapshot a close leaves and the reopen
// all keep the same fragments and the same value.
TEST_F(PageCacheTest, AWideFragmentListSurvivesDeltasPagingOutAndAReopen) {
  segment_size_ = 1024;
  open();
  PageId big = 0;
  std::vector<CacheInfo> listed;
  {
    const ebr::Guard guard;
    const PageView view = allocate(std::string(400, 'b'), &big);
    ASSERT_TRUE(cache_->rewrite_page(big, view->cache_infos.front().pointer.offset, guard));
    ASSERT_TRUE(current(big)->cache_infos.wide());
    for (int i = 0; i < 3; ++i) {
      const auto node = cache_->get(big, guard).value();
      ASSERT_TRUE(node);
      ASSERT_TRUE(cache_->link(big, node->view, set("d" + std::to_string(i), "v"), guard).value().ok());
    }
    listed = current(big)->cache_infos.list();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_TRUE(current(big)->cache_infos.wide());
    cache_->page_out({big}, guard);
    EXPECT_FALSE(current(big)->update);
  }
  const auto entries = [&] {
    const ebr::Guard guard;
    const auto node = cache_->get(big, guard).value();
    return node ? (**node).len() : 0;
  };
  EXPECT_EQ(entries(), 4u);
  EXPECT_EQ(value_of(big), std::string(400, 'b'));
  close();

  open();
  // A reopened page starts its stamps over; where its fragments lie is unchanged.
  std::vector<CacheInfo> reopened = current(big)->cache_infos.list();
  for (CacheInfo& info : listed) info.ts = 0;
  EXPECT_EQ(reopened, listed);
  EXPECT_EQ(entries(), 4u);
  EXPECT_EQ(value_of(big), std::string(400, 'b'));
}

TEST_F(PageCacheTest, CatalogEntriesChangeOnlyFromTheExpectedRoot) {
  open();
  const ebr::Guard guard;
  const auto name = testing::bytes_of({'a'});
  ASSERT_TRUE(cache_->cas_root_in_meta(name, std::nullopt, 5, guard).value());
  EXPECT_EQ(cache_->meta_pid_for_name(name, guard).value(), 5u);
  const auto mismatch = cache_->cas_root_in_meta(name, 6, std::nullopt, guard).value();
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), std::optional<PageId>(5));
  EXPECT_EQ(cache_->meta_pid_for_name(name, guard).value(), 5u);
  EXPECT_EQ(cache_->cas_root_in_meta(testing::bytes_of({'b'}), 1, 2, guard).value().error(), std::nullopt);
  ASSERT_TRUE(cache_->cas_root_in_meta(name, 5, std::nullopt, guard).value());
  const auto gone = cache_->meta_pid_for_name(name, guard);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "Collection [97] does not exist");
}

TEST_F(PageCacheTest, DamagedPagesAreCorruptionErrorsAndTheProcessGoesOn) {
  std::vector<std::uint8_t> trailing = serialization::serialize(leaf_holding("ok"));
  trailing.push_back(0);
  Node descending = Node::empty_leaf();
  descending.data = Data{Leaf{{iv("b"), iv("a")}, {iv("1"), iv("2")}}};
  struct Case {
    std::string name;
    std::vector<std::uint8_t> payload;
    std::string logged;
  };
  const Case cases[] = {
      {"not a node", {0xFF, 0x13, 0x37, 0x00, 0x42}, "failed to deserialize data at Inline("},
      {"a node with bytes after it", trailing, "failed to deserialize data at Inline("},
      {"a node whose keys descend", serialization::serialize(descending), "keys do not ascend at position 1"},
  };
  for (const auto& [name, payload, logged] : cases) {
    SCOPED_TRACE(name);
    close();
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    open();
    const PageId pid = allocate_id("good");
    {
      // The page's next whole version is logged with a valid checksum but holds no valid node.
      const ebr::Guard guard;
      auto reservation = cache_->log().reserve(LogKind::Replace, pid, RawPayload{payload}, guard).value();
      ASSERT_TRUE(std::move(reservation).complete());
    }
    ASSERT_TRUE(cache_->flush());
    close_leaving_only_the_log();

    testing::LogCapture capture;
    open();
    const ebr::Guard guard;
    const auto read = cache_->get(pid, guard);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is<Error::Corruption>());
    EXPECT_TRUE(read.error().as<Error::Corruption>().at.has_value());
    EXPECT_TRUE(capture.contains(log::Level::Error, logged));
  }

  // A fragment read for another page than the one it belongs to.
  testing::LogCapture capture;
  const CacheInfo fragment = current(META_PAGE_ID)->cache_infos.front();
  const auto wrong = cache_->pull(7, fragment.lsn, fragment.pointer);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is<Error::Corruption>());
  EXPECT_TRUE(capture.contains(log::Level::Error, "expected pid 7 on pull of pointer"));
}

TEST_F(PageCacheTest, ALogThatLostTheCatalogCannotBeOpened) {
  {
    auto log = testing::open_log(config()).value();
    {
      const ebr::Guard guard;
      auto reservation = log.log->reserve(LogKind::Replace, 5, leaf_holding("orphan"), guard).value();
      ASSERT_TRUE(std::move(reservation).complete());
    }
    ASSERT_TRUE(log.log->flush());
    log.close();
  }
  auto running = config().open_running().value();
  const auto started = PageCache::start(std::move(running));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().is<Error::Corruption>());
}

}  // namespace
}  // namespace vask::pagecache
