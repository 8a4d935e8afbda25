/*
 * Keeps pages as records in a table of atomically swapped slots and stores their changes in the
 * log, as a whole version followed by deltas. A change reserves log space, swaps in a new record,
 * reports the fragments to the segment accounting and completes the reservation; a lost swap
 * aborts it. Reads use the value in memory or rebuild it from the log, after which the LRU may
 * page out others. Relocation and paging swap the record but keep its ts, which lets writers tell
 * them from real changes. Callers hold an epoch guard so that replaced records stay readable.
 */
#include "vask/pagecache/pagecache.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vask/concurrency_control.hpp"
#include "vask/fatal.hpp"
#include "vask/log.hpp"

namespace vask::pagecache {
namespace {

constexpr std::string_view kTarget = "vask::pagecache";

// get and free refuse these pages, and page_out leaves their values in memory.
bool is_reserved(PageId pid) { return pid == META_PAGE_ID || pid == COUNTER_PAGE_ID || pid == BATCH_MANIFEST_PAGE_ID; }

// What a lost swap reports: a free or never-written page reads as gone.
std::optional<PageView> visible(PageView current) {
  if (current.read->is_gone()) return std::nullopt;
  return current;
}

// Tells whether a stored fragment of the page lies in the segment. With 512-byte segments, offset
// 1500 belongs to segment 2, which covers offsets 1024 to 1535. A page without fragments lies in
// none.
bool in_segment(const Page& page, SegmentNumber segment, std::size_t segment_size) {
  for (const CacheInfo& info : page.cache_infos) {
    if (info.pointer.offset / segment_size == segment) return true;
  }
  return false;
}

// The text goes to the log output; the returned error carries just the pointer.
std::unexpected<Error> damaged(DiskPtr pointer, std::string_view what) {
  VASK_ERROR(kTarget, "{} at {}", what, pointer.debug());
  return make_unexpected(Error::corruption(pointer));
}

// Decodes a whole payload; bytes left over mean the payload is not a value of this type.
template <typename T>
Result<T> decode_whole(std::span<const std::uint8_t> payload, DiskPtr pointer) {
  serialization::Input in(payload);
  auto value = serialization::Codec<T>::read(in);
  if (!value || !in.empty()) return damaged(pointer, "failed to deserialize data");
  return value;
}

// The snapshot of a page table is encoded in up to this many runs side by side: the walk waits on memory
// (slot, record, fragment list: three places per page), which several cores wait on at once. A run
// covers at least kPagesPerSnapshotPart pages, so a small table is encoded on the calling thread alone.
constexpr std::size_t kSnapshotParts = 4;
constexpr std::size_t kPagesPerSnapshotPart = 1 << 12;
// What a page state usually takes: a base and a few deltas.
constexpr std::size_t kSnapshotBytesPerPage = 64;

std::size_t snapshot_parts(PageId pages) {
  // hardware_concurrency may return 0 when the number is unknown. The floor of 1 keeps the upper
  // bound of the clamp below from falling under its lower bound.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // 10000 pages give 10000 / 4096 = 2 parts; 100 pages give 0, which is raised to 1; a million
  // pages are capped at 4, or at the number of cores if that is lower.
  return std::clamp<std::size_t>(pages / kPagesPerSnapshotPart, 1, std::min(kSnapshotParts, cores));
}

// Runs work(0) .. work(parts - 1), the first on the calling thread and each other on a thread of its own;
// a part whose thread cannot be started runs on the calling thread too. Returns when all have.
template <typename Work>
void side_by_side(std::size_t parts, const Work& work) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> left;
  for (std::size_t part = 1; part < parts; ++part) {
    try {
      // work can be captured by reference because the threads are joined before this function
      // returns. part is copied, since the loop goes on changing it.
      threads.emplace_back([&work, part] { work(part); });
    } catch (const std::system_error&) {
      left.push_back(part);
    }
  }
  work(0);
  for (const std::size_t part : left) work(part);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

PageCache::PageCache(RunningConfig config, std::unique_ptr<Lru> lru, Log log)
    : config_(std::move(config)), lru_(std::move(lru)), log_(std::move(log)) {}

PageCache::~PageCache() {
  // started_ is set at the end of start, so a cache whose start failed halfway does not write a
  // snapshot of a partly filled table. This has to come before the log is released, because the
  // snapshot flushes the log and waits on it.
  if (started_) persist_at_close();
  log_.reset();
  // Retired records and queued id pushes hold no reference to the page cache; waiting for them here only
  // keeps memory from lingering after a database closes. Waiting inside an epoch would never end.
  if (!ebr::pinned()) ebr::barrier();
}

// ---- start ----

Result<std::shared_ptr<PageCache>> PageCache::start(RunningConfig config) {
  VASK_TRACE(kTarget, "starting pagecache");
  config.inner.reset_global_error();
  auto snapshot = read_snapshot_or_default(config);
  if (!snapshot) return make_unexpected(snapshot.error());
  auto lru = Lru::make(config->cache_capacity);
  if (!lru) return make_unexpected(lru.error());
  auto log = Log::start(config, *snapshot);
  if (!log) return make_unexpected(log.error());
  // The cache must own the log before load_snapshot runs, which pulls the catalog and counter
  // values through it.
  std::shared_ptr<PageCache> cache(new PageCache(std::move(config), std::move(*lru), std::move(*log)));
  {
    // On an early return this guard is released before the cache is destroyed, so the destructor
    // is not kept from its barrier by a pin taken here.
    const ebr::Guard guard;
    if (auto loaded = cache->load_snapshot(*snapshot, guard); !loaded) return make_unexpected(loaded.error());
    if (auto created = cache->create_reserved_pages(guard); !created) return make_unexpected(created.error());
  }
  // load_snapshot consumes the page list but leaves stable_lsn in place. snapshot_if_due measures
  // the growth of the log from this value, or from 0 when there was no snapshot.
  cache->last_snapshot_lsn_.store(snapshot->stable_lsn.value_or(0));
  cache->started_ = true;
  VASK_TRACE(kTarget, "pagecache started");
  return cache;
}

// Fills the table with one record per id, in ascending order, and drops each page state from the
// snapshot as it goes. Tree pages enter as fragment lists without a value and are read on first
// use. The catalog and the counter are pulled at once, because their getters expect the value in
// memory, and a value of the wrong kind fails the start as corruption.
Result<void> PageCache::load_snapshot(Snapshot& snapshot, const ebr::Guard& guard) {
  const std::size_t n = snapshot.pt.size();
  // Ids below n count as taken, so the first id that allocate_inner creates is n.
  max_ = n;
  VASK_DEBUG(kTarget, "load_snapshot loading pages from 0..{}", n);
  // A log that names later pages but lost the catalog or the counter cannot be opened as a database.
  for (PageId pid = META_PAGE_ID; pid <= COUNTER_PAGE_ID && pid < n; ++pid) {
    if (!snapshot.pt[pid].is_present()) {
      VASK_ERROR(kTarget, "tried to load a {} for reserved pid {}", snapshot.pt[pid].debug(), pid);
      return make_unexpected(Error::corruption());
    }
  }
  for (PageId pid = 0; pid < n; ++pid) {
    const PageState state = std::move(snapshot.pt.front());
    snapshot.pt.pop_front();
    VASK_TRACE(kTarget, "load_snapshot pid {} {}", pid, state.debug());
    Page page;
    if (const auto* present = std::get_if<PageState::Present>(&state.value)) {
      // The leading 0 is the ts. It orders versions in memory and is not read from the snapshot,
      // so loaded fragments share ts 0 and the first change to the page gets ts 1.
      std::vector<CacheInfo> infos{CacheInfo{0, present->base.lsn, present->base.pointer, present->base.size}};
      for (const Fragment& frag : present->frags) infos.push_back(CacheInfo{0, frag.lsn, frag.pointer, frag.size});
      page.cache_infos = Fragments(infos);
    } else {
      // A page freed by a message keeps that fragment. A gap (an id the log never named below one it
      // did) becomes a free page without fragments, so the filled slots stay one unbroken run.
      const auto* freed = std::get_if<PageState::Free>(&state.value);
      if (freed != nullptr && freed->lsn >= 0) {
        VASK_TRACE(kTarget, "load_snapshot freeing pid {}", pid);
        page.cache_infos = {CacheInfo{0, freed->lsn, freed->pointer, FREE_FRAGMENT_SIZE}};
      } else {
        VASK_TRACE(kTarget, "tried to load a {}; loading pid {} as free", state.debug(), pid);
      }
      // A page that kept the fragment of its Free message counts as gone through this value alone,
      // since its fragment list is not empty.
      page.update = CachedValue(Update{Update::Free{}});
      free_->ids.insert(pid);
    }
    VASK_TRACE(kTarget, "installing page for pid {}", pid);
    if (pid == META_PAGE_ID || pid == COUNTER_PAGE_ID) {
      const CacheInfo base = page.cache_infos.front();
      // Just the first fragment is pulled, so a reserved page is taken to be stored as one whole
      // value without deltas.
      auto update = pull(pid, base.lsn, base.pointer, base.log_size);
      if (!update) return make_unexpected(update.error());
      const bool expected_kind = pid == META_PAGE_ID ? std::holds_alternative<Meta>(update->value)
                                                     : std::holds_alternative<Update::Counter>(update->value);
      if (!expected_kind) return damaged(base.pointer, fmt::format("reserved pid {} holds {}", pid, update->debug()));
      page.update = CachedValue(std::move(*update));
    }
    table_.insert(pid, std::move(page), guard);
  }
  return {};
}

// Makes sure the catalog and the counter exist, then derives the id generator's state from the
// counter. The order matters: both ids come from the general allocator, so the catalog must be
// created before the counter for each to get its fixed id. Another id stops the process.
Result<void> PageCache::create_reserved_pages(const ebr::Guard& guard) {
  bool found_meta = true;
  // The getter's ReportableBug is read here as a page that does not exist yet, not as a failure.
  if (auto meta = get_meta(guard); !meta && meta.error().is<Error::ReportableBug>()) {
    found_meta = false;
    auto allocated = allocate_inner(Update{Meta{}}, guard);
    if (!allocated) return make_unexpected(allocated.error());
    if (allocated->first != META_PAGE_ID) {
      fatal(fmt::format("we expect the meta page to have pid {}, but it had pid {} instead", META_PAGE_ID,
                        allocated->first));
    }
  }
  bool found_counter = true;
  if (auto counter = get_idgen(guard); !counter && counter.error().is<Error::ReportableBug>()) {
    found_counter = false;
    auto allocated = allocate_inner(Update{Update::Counter{0}}, guard);
    if (!allocated) return make_unexpected(allocated.error());
    if (allocated->first != COUNTER_PAGE_ID) {
      fatal(fmt::format("we expect the counter to have pid {}, but it had pid {} instead", COUNTER_PAGE_ID,
                        allocated->first));
    }
  }
  reopened_ = found_meta && found_counter;
  // Read again, because the result above may be the error from before the page was created.
  auto counter = get_idgen(guard);
  if (!counter) return make_unexpected(counter.error());
  const std::uint64_t c = counter->second;
  const std::uint64_t interval = config_->idgen_persist_interval;
  // With an interval of 1000 and a stored counter of 2500, a reopened database goes on at 2500 +
  // 2000 = 4500, and persisted_id_ is rounded down to 2000. If either page had to be created, the
  // ids start at 0.
  next_id_ = reopened_ ? c + 2 * interval : 0;
  persisted_id_ = c - c % interval;
  return {};
}

// ---- close ----

void PageCache::page_state(PageId pid, const ebr::Guard& guard, PageState& state) {
  // The slot is loaded once, so the description is of a single record even while other threads
  // swap the slot. An id without a record or without fragments still yields a state, because
  // load_snapshot derives the page id from the position in the list.
  const Page* page = table_.traverse(pid, guard).load();
  if (page == nullptr || page->cache_infos.empty()) {
    state.value = PageState::Free{};
    return;
  }
  const CacheInfo base = page->cache_infos.front();
  // This test has to precede the Present case, as a freed page has a fragment too, the one of its
  // Free message.
  if (page->update && page->update->is_free()) {
    state.value = PageState::Free{base.lsn, base.pointer};
    return;
  }
  // The list of the state before is reused: most pages have deltas, and one allocation per page would
  // cost as much as the rest of the walk.
  auto* present = std::get_if<PageState::Present>(&state.value);
  if (present == nullptr) present = &state.value.emplace<PageState::Present>();
  present->base = Fragment{base.lsn, base.pointer, base.log_size};
  present->frags.clear();
  const std::size_t count = page->cache_infos.size();
  for (std::size_t i = 1; i < count; ++i) {
    const CacheInfo info = page->cache_infos[i];
    present->frags.push_back(Fragment{info.lsn, info.pointer, info.log_size});
  }
}

// Writes the page table as a snapshot from which the log can be replayed at start->lsn. The steps
// depend on their order: wait until the changes below the start are in the table, encode the
// table, make durable what the encoding names, and store it last. Returns false when the log
// offers no start at the moment or the snapshot could not be put in place.
Result<bool> PageCache::take_snapshot() {
  IoBufs& iobufs = log_->iobufs();
  const std::optional<ReplayStart> start = iobufs.snapshot_start();
  if (!start) return false;
  // A change logged below the start is in the page table once its reservation is released, and every
  // one of them is once the log is stable up to the start.
  if (auto stable = iobufs.make_stable_inner(start->lsn - 1, false); !stable) return make_unexpected(stable.error());
  // Pages that changed after the start are recorded as they stand: the replay from the start applies
  // those changes again, which leaves the same pages.
  const PageId pages = high_water_mark();
  const std::size_t parts = snapshot_parts(pages);
  std::vector<std::vector<std::uint8_t>> pieces(parts);
  // The log is already stable up to this value, so a run that names nothing newer does not raise
  // the point waited for below.
  std::vector<Lsn> newest(parts, start->lsn - 1);
  side_by_side(parts, [&](std::size_t part) {
    // The runs are on different threads, so each pins the epoch for itself while it reads records.
    const ebr::Guard guard;
    // One run's end is the next one's beginning, so no page is skipped or written twice: 10001
    // pages in 2 parts give 0 to 4999 and 5000 to 10000.
    const PageId first = pages * part / parts;
    const PageId last = pages * (part + 1) / parts;
    std::vector<std::uint8_t>& piece = pieces[part];
    piece.reserve((last - first) * kSnapshotBytesPerPage);
    PageState state;
    for (PageId pid = first; pid < last; ++pid) {
      table_.prefetch_ahead(pid, last, guard);
      page_state(pid, guard, state);
      if (const auto* present = std::get_if<PageState::Present>(&state.value)) {
        // Deltas are kept in the order they were linked, so the last one stands for the whole
        // list; without deltas the base does.
        newest[part] = std::max(newest[part], present->frags.empty() ? present->base.lsn : present->frags.back().lsn);
      } else if (const auto* freed = std::get_if<PageState::Free>(&state.value)) {
        newest[part] = std::max(newest[part], freed->lsn);
      }
      append_page_state(state, piece);
    }
  });
  std::vector<std::uint8_t> encoded = encode_snapshot(start->lsn, start->active_segment, pieces);
  pieces.clear();
  // Whatever the snapshot names must be durable, and outside any batch still open, before it may.
  const Lsn named = *std::max_element(newest.begin(), newest.end());
  if (auto stable = iobufs.make_stable_inner(named, false); !stable) return make_unexpected(stable.error());
  // The log syncs its writes by range, which leaves the length of a grown file to a full sync.
  if (!config_->temporary) {
    if (auto synced = config_.file->sync_all(); !synced) return make_unexpected(Error::io(synced.error()));
  }
  auto stored = persist_snapshot(config_, start->lsn, std::move(encoded));
  if (!stored) return make_unexpected(stored.error());
  // Also when the directory is gone: the flusher does not try again every cycle.
  last_snapshot_lsn_.store(start->lsn);
  if (*stored) VASK_DEBUG(kTarget, "wrote the snapshot of {} pages from lsn {}", pages, start->lsn);
  return *stored;
}

Result<bool> PageCache::snapshot_if_due() {
  // A setting of 0 turns these snapshots off. Otherwise one is due when the stable log has grown
  // by the configured bytes: with 1000 configured and the last snapshot at 5000, a stable lsn of
  // 5999 still waits and 6000 starts one.
  if (config_->snapshot_after_log_bytes == 0) return false;
  if (log_->stable_lsn() - last_snapshot_lsn_.load() < static_cast<Lsn>(config_->snapshot_after_log_bytes)) return false;
  return take_snapshot();
}

// Failures are logged and not passed on, because the destructor is the caller and the next open
// can replay the log instead.
void PageCache::persist_at_close() {
  // A temporary database goes with its directory; after a stored error nothing may claim durability.
  if (config_->temporary || config_.inner.global_error()) return;
  if (auto flushed = log_->flush(); !flushed) {
    VASK_WARN(kTarget, "not writing a snapshot at close: the log did not flush: {}", flushed.error().display());
    return;
  }
  auto taken = take_snapshot();
  if (!taken) {
    VASK_WARN(kTarget, "the snapshot at close was not written, the next open replays the log: {}",
              taken.error().display());
  } else if (!*taken) {
    VASK_DEBUG(kTarget, "no snapshot at close: the log ends in a segment's last bytes or the directory is gone");
  }
}

// ---- reads ----

Result<std::optional<NodeView>> PageCache::get(PageId pid, const ebr::Guard& guard) {
  VASK_TRACE(kTarget, "getting page iterator for pid {}", pid);
  if (is_reserved(pid)) {
    return make_unexpected(Error::unsupported(
        "you are not able to iterate over the first couple pages, which are reserved for storing metadata and "
        "monotonic ID generator info"));
  }
  PageSlot& slot = table_.traverse(pid, guard);
  Page* page = slot.load();
  if (page == nullptr) return std::nullopt;
  // This test comes before is_gone because a paged-out page has fragments but no value. A
  // never-written page takes this path too, and materialize then finds its empty fragment list.
  if (!page->update) return materialize(pid, slot, guard);
  if (page->is_gone()) return std::nullopt;
  // The LRU may answer by paging out pages, and even if this record were replaced, the returned
  // view would stay readable under the guard. A later change made from it finds the same ts and
  // retries.
  note_access(pid, page->memory(), guard);
  return NodeView{PageView{page, &slot}};
}

// Rebuilds a paged-out value from the log and swaps in a record with the same fragments. The ts
// therefore stays the same, and a writer that holds the old view takes the swap for mere movement.
// Several threads may rebuild one page at once: one swap wins, and the others start over and
// usually find the value in place.
Result<std::optional<NodeView>> PageCache::materialize(PageId pid, PageSlot& slot, const ebr::Guard& guard) {
  // The first fragment and the error of a read that failed earlier in this call.
  std::optional<std::pair<CacheInfo, Error>> failed;
  while (true) {
    Page* page = slot.load();
    if (page == nullptr) return std::nullopt;
    if (page->update) {
      if (page->is_gone()) return std::nullopt;
      note_access(pid, page->memory(), guard);
      return NodeView{PageView{page, &slot}};
    }
    if (page->cache_infos.empty()) return std::nullopt;
    VASK_TRACE(kTarget, "pulling pid {} view {}", pid, page->debug());
    // A page that did not move since its read failed would fail the same way again.
    if (failed && failed->first == page->cache_infos.front()) return make_unexpected(failed->second);
    auto node = reassemble(pid, *page);
    if (!node) {
      // The error is held back for one more look at the slot, because the page may have been
      // relocated during the read. If its first fragment has changed, the read is tried again from
      // the new place; if not, the error is returned.
      failed.emplace(page->cache_infos.front(), node.error());
      continue;
    }
    auto fixed = std::make_unique<Page>(Page{CachedValue(Update{std::move(*node)}), page->cache_infos});
    Page* expected = page;
    if (slot.compare_exchange_strong(expected, fixed.get())) {
      VASK_TRACE(kTarget, "fix-up for pid {} succeeded", pid);
      retire(page, guard);
      Page* installed = fixed.release();
      note_access(pid, installed->memory(), guard);
      return NodeView{PageView{installed, &slot}};
    }
    // The page changed meanwhile: start over as a fresh read.
    VASK_TRACE(kTarget, "fix-up for pid {} failed", pid);
    failed.reset();
  }
}

// Applies the fragments in list order: the first must hold a whole node and the others links. A
// fragment of the wrong kind stops the process, as does an empty list, while a link that does not
// fit the node so far is returned as corruption.
Result<Node> PageCache::reassemble(PageId pid, const Page& page) {
  std::optional<Node> node;
  for (const CacheInfo& info : page.cache_infos) {
    auto update = pull(pid, info.lsn, info.pointer, info.log_size);
    if (!update) return make_unexpected(update.error());
    if (!node) {
      auto* base = std::get_if<Node>(&update->value);
      if (base == nullptr) fatal(fmt::format("called as_node_mut on non-Node: {}", update->debug()));
      node = std::move(*base);
      continue;
    }
    const auto* link = std::get_if<Link>(&update->value);
    if (link == nullptr) fatal(fmt::format("called as_link on non-Link: {}", update->debug()));
    // Deltas are logged only after they applied in memory, so one that does not fit is damage.
    if (!node->link_fits(*link)) return damaged(info.pointer, fmt::format("delta {} does not fit pid {}", link->debug(), pid));
    node->apply(*link);
  }
  if (!node) fatal(fmt::format("reassembling pid {} without fragments", pid));
  return std::move(*node);
}

Result<Update> PageCache::pull(PageId pid, Lsn lsn, DiskPtr pointer, std::uint64_t log_size) {
  VASK_TRACE(kTarget, "pulling pid {} lsn {} pointer {} from disk", pid, lsn, pointer.debug());
  // A fragment that was really written has a position of 0 or more, so a negative one is an error
  // in the caller and not damage on disk.
  if (lsn < 0) fatal(fmt::format("pull of pid {} at negative lsn {}", pid, lsn));
  // The segment number comes from the log position and not from the file offset. With 512-byte
  // segments, lsn 1300 gives 1300 / 512 = 2, and a message that carries another number is not the
  // one the fragment list means.
  const auto expected_segment = static_cast<SegmentNumber>(lsn / static_cast<Lsn>(config_->segment_size));
  auto read = log_->read(pid, lsn, pointer, log_size);
  if (!read) {
    VASK_DEBUG(kTarget, "failed to read page: {}", read.error().display());
    return make_unexpected(read.error());
  }
  // Will point into the read result, which therefore has to outlive the switch below.
  const MessageHeader* header = nullptr;
  std::span<const std::uint8_t> payload;
  if (read->is<LogRead::Inline>()) {
    header = &read->as<LogRead::Inline>().header;
    payload = read->as<LogRead::Inline>().payload;
  } else if (read->is<LogRead::Blob>()) {
    header = &read->as<LogRead::Blob>().header;
    payload = read->as<LogRead::Blob>().payload;
  } else {
    VASK_DEBUG(kTarget, "read unexpected page: {}", read->debug());
    return make_unexpected(Error::corruption(pointer));
  }
  if (header->pid != pid) {
    return damaged(pointer, fmt::format("expected pid {} on pull of pointer {}, but got {} instead", pid,
                                        pointer.debug(), header->pid));
  }
  if (header->segment_number != expected_segment) {
    return damaged(pointer, fmt::format("expected segment number {} on pull of pointer {}, but got segment number {} "
                                        "instead",
                                        expected_segment, pointer.debug(), header->segment_number));
  }
  switch (header->kind) {
    case MessageKind::Counter: {
      auto value = decode_whole<std::uint64_t>(payload, pointer);
      if (!value) return make_unexpected(value.error());
      return Update{Update::Counter{*value}};
    }
    case MessageKind::InlineMeta:
    case MessageKind::BlobMeta: {
      auto meta = decode_whole<Meta>(payload, pointer);
      if (!meta) return make_unexpected(meta.error());
      return Update{std::move(*meta)};
    }
    case MessageKind::InlineNode:
    case MessageKind::BlobNode: {
      auto node = decode_whole<Node>(payload, pointer);
      if (!node) return make_unexpected(node.error());
      // A payload can decode completely and still not be a valid node. Testing it here keeps such
      // a node out of the page table, where lookups and link application would work on it.
      if (auto broken = node->check_invariants()) {
        return damaged(pointer, fmt::format("pid {} holds a node that breaks its invariants ({})", pid, *broken));
      }
      return Update{std::move(*node)};
    }
    case MessageKind::InlineLink:
    case MessageKind::BlobLink: {
      auto link = decode_whole<Link>(payload, pointer);
      if (!link) return make_unexpected(link.error());
      return Update{std::move(*link)};
    }
    case MessageKind::Free:
      // A freed page keeps its Free value in memory and so is not paged out. Meeting its message
      // on a pull means the record and the log disagree, which is reported as a bug rather than as
      // damage.
      return make_unexpected(Error::reportable_bug(fmt::format("non-link/replace found in pull of pid {}", pid)));
    default:
      return damaged(pointer, fmt::format("unexpected pull: {}", message_kind_name(header->kind)));
  }
}

// ---- changes ----

Result<Reservation> PageCache::reserve_update(PageId pid, const Update& update, const ebr::Guard& guard) {
  if (const auto* node = std::get_if<Node>(&update.value)) return log_->reserve(LogKind::Replace, pid, *node, guard);
  if (const auto* meta = std::get_if<Meta>(&update.value)) return log_->reserve(LogKind::Replace, pid, *meta, guard);
  if (const auto* counter = std::get_if<Update::Counter>(&update.value)) {
    return log_->reserve(LogKind::Replace, pid, counter->value, guard);
  }
  if (update.is_free()) return log_->reserve(LogKind::Free, pid, EmptyItem{}, guard);
  // Reached for a Link, which link() logs itself under LogKind::Link.
  fatal(fmt::format("non-replacement used in cas_page: {}", update.debug()));
}

// For paths that already have another error to return: a failed abort is handed to the log as its
// failure instead of taking that error's place.
void PageCache::cancel(Reservation reservation) {
  if (auto aborted = std::move(reservation).abort(); !aborted) log_->iobufs().fail(aborted.error());
}

// Records a use of the page and pages out what the LRU gives up for it. size is the memory of the
// value and not its length in the log. Callers swap their record in first, since page_out works on
// what the slots hold at that time.
void PageCache::note_access(PageId pid, std::uint64_t size, const ebr::Guard& guard) {
  const std::vector<PageId> evicted = lru_->accessed(pid, size, guard);
  if (evicted.empty()) return;
  VASK_TRACE(kTarget, "accessed pid {} -> paging out pids {}", pid, evicted);
  page_out(evicted, guard);
}

Result<CasOutcome<Update>> PageCache::cas_page(PageId pid, PageView old, Update update, bool is_rewrite,
                                               const ebr::Guard& guard) {
  // The value is owned and borrows nothing, so on success the old record is simply retired.
  FreshRecord fresh(std::move(update));
  return cas_record(pid, old, fresh, is_rewrite, guard);
}

// Installs the new record in place of old.read and repeats this while the page has merely moved.
// The outcome is a success, or a failure with the current view and the value given back with
// counts of its own; log errors come back as errors. Where a normal change raises the ts by one, a
// rewrite keeps it, because the value stays the same. A rewrite is not repeated here, since
// rewrite_page must first see whether the page still needs moving.
Result<CasOutcome<Update>> PageCache::cas_record(PageId pid, PageView old, FreshRecord& fresh, bool is_rewrite,
                                                 const ebr::Guard& guard) {
  VASK_TRACE(kTarget, "cas_page called on pid {} to {} with old ts {}", pid, fresh.page().update->debug(), old->ts());
  VASK_TRACE(kTarget, "cas_page on pid {} has log kind: {}", pid, log_kind_name(fresh.page().update->log_kind()));
  while (true) {
    // Space is reserved before the swap because the record has to name its own lsn and pointer.
    // The reservation stays open until the swap is done: take_snapshot relies on finding a change
    // in the table once the log is stable past it. Another round needs a new reservation, as the
    // last one was aborted.
    auto reservation = reserve_update(pid, *fresh.page().update, guard);
    if (!reservation) return make_unexpected(reservation.error());
    const CacheInfo info{is_rewrite ? old->ts() : old->ts() + 1, reservation->lsn(), reservation->pointer(),
                         reservation->log_size()};
    // A whole value makes the earlier fragments obsolete, so the list shrinks to this one.
    fresh.page().cache_infos = {info};
    Page* current = old.read;
    if (old.entry->compare_exchange_strong(current, &fresh.page())) {
      Page* installed = fresh.publish(old.read, guard);
      VASK_TRACE(kTarget, "cas_page succeeded on pid {}", pid);
      // The accounting learns of the swap while the reservation is still open. old.read has been
      // retired by now, but the guard keeps its fragment list readable for this call.
      if (auto marked = log_->iobufs().sa_mark_replace(pid, info.lsn, old->cache_infos.list(), info); !marked) {
        // The new value is already visible, so nothing written after it may count as durable: the
        // database stops with this error instead of running on with accounting that missed it.
        cancel(std::move(*reservation));
        log_->iobufs().fail(marked.error());
        return make_unexpected(marked.error());
      }
      if (auto completed = std::move(*reservation).complete(); !completed) return make_unexpected(completed.error());
      note_access(pid, installed->memory(), guard);
      return CasOutcome<Update>::success(PageView{installed, old.entry});
    }
    VASK_TRACE(kTarget, "cas_page failed on pid {}", pid);
    if (auto aborted = std::move(*reservation).abort(); !aborted) return make_unexpected(aborted.error());
    // Another record with the same ts holds the same value and was put there by relocation or
    // paging. With an old ts of 4, a current ts of 4 is tried again, while 5 means that another
    // writer came first and the caller must decide anew.
    if (!is_rewrite && current->ts() == old->ts()) {
      VASK_TRACE(kTarget, "retrying CAS on pid {} with same ts of {}", pid, old->ts());
      // The relocation retired the record the new one may borrow from; it is still readable here.
      fresh.claim();
      old.read = current;
      continue;
    }
    return CasOutcome<Update>::failure(visible(PageView{current, old.entry}), fresh.take_update());
  }
}

Result<CasOutcome<Link>> PageCache::link(PageId pid, PageView old, Link link, const ebr::Guard& guard) {
  VASK_TRACE(kTarget, "linking pid {} with {}", pid, link.debug());
  // A link needs the value in memory to apply to, so a view of a paged-out record stops the
  // process. Views returned by get do hold the value.
  if (!old->update) fatal("called as_node on non-Node: None");
  // Built once, ahead of the loop. It stays correct over the retries, because these happen just
  // when the ts, and with it the value, is unchanged.
  FreshRecord fresh = FreshRecord::for_link(old->update->as_node(), link);

  // Keeps the list at 10 fragments or fewer. With 9 the link becomes the tenth; with 10 the page
  // is logged whole, link included, and starts over from a single fragment.
  if (old->cache_infos.size() > 9) {
    auto replaced = replace_record(pid, old, fresh, guard);
    if (!replaced) return make_unexpected(replaced.error());
    if (replaced->ok()) return CasOutcome<Link>::success(replaced->view());
    // The node given back is dropped. It was built on a value that is no longer current, and the
    // caller can apply the link to the new view.
    return CasOutcome<Link>::failure(replaced->current(), std::move(link));
  }

  while (true) {
    auto reservation = log_->reserve(LogKind::Link, pid, link, guard);
    if (!reservation) return make_unexpected(reservation.error());
    const CacheInfo info{old->ts() + 1, reservation->lsn(), reservation->pointer(), reservation->log_size()};
    // Taken from the current view in each round, because a relocation may have folded the old list
    // into one fragment whose place in the log is new.
    fresh.page().cache_infos = Fragments(old->cache_infos, info);
    Page* current = old.read;
    if (old.entry->compare_exchange_strong(current, &fresh.page())) {
      VASK_TRACE(kTarget, "link of pid {} succeeded", pid);
      Page* installed = fresh.publish(old.read, guard);
      log_->iobufs().sa_mark_link(pid, info);
      if (auto completed = std::move(*reservation).complete(); !completed) return make_unexpected(completed.error());
      note_access(pid, installed->memory(), guard);
      return CasOutcome<Link>::success(PageView{installed, old.entry});
    }
    if (auto aborted = std::move(*reservation).abort(); !aborted) return make_unexpected(aborted.error());
    if (current->ts() != old->ts()) {
      VASK_TRACE(kTarget, "link of pid {} failed due to new update", pid);
      return CasOutcome<Link>::failure(visible(PageView{current, old.entry}), std::move(link));
    }
    VASK_TRACE(kTarget, "link of pid {} failed due to movement, retrying", pid);
    // The relocation retired the record the new one may borrow from; it is still readable here.
    fresh.claim();
    old.read = current;
  }
}

Result<CasOutcome<Node>> PageCache::replace(PageId pid, PageView old, Node node, const ebr::Guard& guard) {
  FreshRecord fresh(Update{std::move(node)});
  return replace_record(pid, old, fresh, guard);
}

Result<CasOutcome<Node>> PageCache::replace_record(PageId pid, PageView old, FreshRecord& fresh,
                                                   const ebr::Guard& guard) {
  VASK_TRACE(kTarget, "replacing pid {} with {}", pid, fresh.page().update->debug());
  auto outcome = cas_record(pid, old, fresh, false, guard);
  if (!outcome) return make_unexpected(outcome.error());
  // Each replacement also moves at most one page for the segment cleaner, whether or not the swap
  // landed. If that is this very page, the view returned below is one movement behind, which a
  // later change from it handles as a retry.
  if (auto next = log_->iobufs().segment_cleaner()->pop()) {
    if (auto moved = rewrite_page(next->first, next->second, guard); !moved) return make_unexpected(moved.error());
  }
  if (outcome->ok()) return CasOutcome<Node>::success(outcome->view());
  auto& given_back = outcome->given_back();
  // A failed swap gives back the value it was passed, and both callers pass a record that holds a
  // node.
  if (!given_back || !given_back->is_node()) fatal("internal error: entered unreachable code");
  return CasOutcome<Node>::failure(outcome->current(), std::get<Node>(std::move(given_back->value)));
}

Result<std::pair<PageId, PageView>> PageCache::allocate(Node node, const ebr::Guard& guard) {
  return allocate_inner(Update{std::move(node)}, guard);
}

Result<std::pair<PageId, PageView>> PageCache::allocate_inner(Update update, const ebr::Guard& guard) {
  std::optional<PageId> reused;
  {
    std::lock_guard lock(free_->mutex);
    // The highest free id goes first: of 3 and 7 this takes 7. The free list's mutex is released
    // before max_mutex_ is taken below. debug holds max_mutex_ while it locks the free list, so
    // holding both here in the opposite order could deadlock.
    if (!free_->ids.empty()) reused = free_->ids.extract(std::prev(free_->ids.end())).value();
  }
  // Held from taking a never-used id until its first value is in place, so ids enter the table in order.
  std::unique_lock<std::mutex> max_lock;
  PageId pid = 0;
  PageView old;
  if (reused) {
    pid = *reused;
    VASK_TRACE(kTarget, "re-allocating pid {}", pid);
    PageSlot& slot = table_.traverse(pid, guard);
    Page* page = slot.load();
    if (page == nullptr) fatal(fmt::format("expected to find existing stack for re-allocated pid {}", pid));
    if (!page->is_gone()) {
      fatal(fmt::format("failed to re-allocate pid {} which contained unexpected state {}", pid, page->debug()));
    }
    // The freed record is the expected value, so the ts continues from it. A page freed at ts 5
    // begins its new life at 6, and a view from before the free is not mistaken for mere movement.
    old = PageView{page, &slot};
  } else {
    // high_water_mark takes the same mutex, so a snapshot counts a new id after its page is in
    // place or not at all. Nothing called from here on may lock it again.
    max_lock = std::unique_lock(max_mutex_);
    pid = max_++;
    VASK_TRACE(kTarget, "allocating pid {} for the first time", pid);
    // An empty record goes in first to give the swap below an expected value. Its ts is 0, so the
    // first real value gets ts 1.
    auto [slot, page] = table_.insert(pid, Page{}, guard);
    old = PageView{page, slot};
  }
  auto outcome = cas_page(pid, old, std::move(update), false, guard);
  if (!outcome) {
    // Nobody saw the id: it goes back to the free list at once rather than leak until the next open.
    push_free(pid);
    return make_unexpected(outcome.error());
  }
  // cas_record repeats the swap by itself when the page merely moved. A failure here would mean
  // that another writer changed an id that belongs to this call alone.
  if (!outcome->ok()) {
    fatal(fmt::format("should always be able to install a new page during allocation, but failed for pid {}: {}", pid,
                      outcome->current() ? outcome->current()->debug() : std::string("None")));
  }
  return std::pair(pid, outcome->view());
}

void PageCache::push_free(PageId pid) {
  std::lock_guard lock(free_->mutex);
  // A second insert of the same id would later hand one page to two owners, so the process stops
  // instead.
  if (!free_->ids.insert(pid).second) fatal(fmt::format("pid {} was double-freed", pid));
}

Result<CasOutcome<std::monostate>> PageCache::free(PageId pid, PageView old, const ebr::Guard& guard) {
  VASK_TRACE(kTarget, "attempting to free pid {}", pid);
  if (is_reserved(pid)) {
    return make_unexpected(Error::unsupported(
        "you are not able to free the first couple pages, which are allocated for system internal purposes"));
  }
  // The slot is not emptied. A Free value takes the page's place and is logged, so the page is
  // still known to be free after a restart, and the record is there to be replaced when the id is
  // used again.
  auto outcome = cas_page(pid, old, Update{Update::Free{}}, false, guard);
  if (!outcome) return make_unexpected(outcome.error());
  // There is no value to give back, as the caller passed none.
  if (!outcome->ok()) return CasOutcome<std::monostate>::failure(outcome->current(), std::nullopt);
  // The id is handed out again only after every thread that may still read the page has moved on. The
  // step holds the free list itself, never the page cache.
  guard.defer([list = free_, pid] {
    std::lock_guard lock(list->mutex);
    if (!list->ids.insert(pid).second) fatal(fmt::format("pid {} was double-freed", pid));
  });
  return CasOutcome<std::monostate>::success(outcome->view());
}

// Swaps each page's record for one with the same fragments and no value, which is the state
// materialize starts from. Nothing is written to the log, because the fragments already describe
// the value completely.
void PageCache::page_out(const std::vector<PageId>& pids, const ebr::Guard& guard) {
  for (const PageId pid : pids) {
    if (is_reserved(pid)) continue;
    PageSlot& slot = table_.traverse(pid, guard);
    while (true) {
      Page* page = slot.load();
      // A freed page keeps its value because that value is what marks it as gone. Without it, get
      // would take the page for a paged-out one and try to read its Free message as a node.
      if (page == nullptr || page->is_gone() || !page->update) break;
      auto bare = std::make_unique<Page>(Page{nullptr, page->cache_infos});
      // After a lost swap the slot is loaded again, since another thread may have changed, freed
      // or paged out the page in the meantime. In the last two cases nothing is left to do.
      if (slot.compare_exchange_strong(page, bare.get())) {
        bare.release();
        retire(page, guard);
        break;
      }
    }
  }
}

// ---- reserved pages ----

Result<PageView> PageCache::get_meta(const ebr::Guard& guard) {
  VASK_TRACE(kTarget, "getting page iter for META");
  PageSlot& slot = table_.traverse(META_PAGE_ID, guard);
  Page* page = slot.load();
  // A missing value is not read back from the log. load_snapshot pulls it at start and page_out
  // passes over reserved pages, so its absence means that the page has not been created.
  if (page != nullptr && page->update) return PageView{page, &slot};
  return make_unexpected(Error::reportable_bug("failed to retrieve META page which should always be present"));
}

Result<std::pair<PageView, std::uint64_t>> PageCache::get_idgen(const ebr::Guard& guard) {
  VASK_TRACE(kTarget, "getting page iter for idgen");
  PageSlot& slot = table_.traverse(COUNTER_PAGE_ID, guard);
  Page* page = slot.load();
  if (page != nullptr && page->update) return std::pair(PageView{page, &slot}, page->update->as_counter());
  return make_unexpected(Error::reportable_bug("failed to retrieve counter page which should always be present"));
}

Result<Reservation> PageCache::pin_log(const ebr::Guard& guard) { return log_->begin_batch(guard); }

Result<std::size_t> PageCache::flush() { return log_->flush(); }

// ---- catalog ----

Result<PageId> PageCache::meta_pid_for_name(Bytes name, const ebr::Guard& guard) {
  auto view = get_meta(guard);
  if (!view) return make_unexpected(view.error());
  const Meta& meta = view->read->update->as_meta();
  const IVec key(name);
  const auto found = meta.inner.find(key);
  if (found == meta.inner.end()) return make_unexpected(Error::collection_not_found(key));
  return found->second;
}

// Changes the root of one name if it is still the expected one. An empty optional stands for an
// absent name on both sides: an empty expected creates the name and an empty new_root removes it.
// A mismatch is not an error of the call; it comes back as an outcome that carries the current
// root.
Result<RootCasOutcome> PageCache::cas_root_in_meta(Bytes name, std::optional<PageId> expected,
                                                   std::optional<PageId> new_root, const ebr::Guard& guard) {
  const IVec key(name);
  auto view = get_meta(guard);
  while (true) {
    if (!view) return make_unexpected(view.error());
    const Meta& meta = view->read->update->as_meta();
    const auto found = meta.inner.find(key);
    const std::optional<PageId> current = found == meta.inner.end() ? std::nullopt : std::optional(found->second);
    if (current != expected) return RootCasOutcome(std::unexpected(current));
    // The published catalog must not change, so the edit goes into a copy, and the whole catalog
    // is logged again.
    Meta changed = meta;
    if (new_root) {
      changed.inner.insert_or_assign(key, *new_root);
    } else {
      changed.inner.erase(key);
    }
    auto outcome = cas_page(META_PAGE_ID, *view, Update{std::move(changed)}, false, guard);
    if (!outcome) return make_unexpected(outcome.error());
    if (outcome->ok()) return RootCasOutcome();
    if (!outcome->current()) {
      return make_unexpected(Error::reportable_bug(
          "replacing the META page has failed because the pagecache does not think it currently exists."));
    }
    // A change to some other name loses this swap too. With the catalog read anew, the loop goes
    // on as long as this name still has the expected root.
    view = get_meta(guard);
  }
}

// ---- segment cleaning ----

Result<void> PageCache::rewrite_page(PageId pid, LogOffset offset, const ebr::Guard& guard) {
  VASK_TRACE(kTarget, "rewriting pid {}", pid);
  const std::size_t segment_size = config_->segment_size;
  const SegmentNumber segment = offset / segment_size;
  PageSlot& slot = table_.traverse(pid, guard);
  while (true) {
    Page* page = slot.load();
    if (page == nullptr) fatal(fmt::format("rewriting pid {} failed (no longer exists)", pid));
    // Done when no fragment of the page lies in the segment, whether this call moved it or another
    // writer logged it whole in the meantime. A lost swap leads back here, so a page is not moved
    // needlessly.
    if (!in_segment(*page, segment, segment_size)) return {};

    if (page->cache_infos.size() == 1 && page->cache_infos.front().pointer.is_blob()) {
      // A lone blob moves by logging its pointer again; the blob itself is neither read nor copied.
      VASK_TRACE(kTarget, "rewriting blob with pid {}", pid);
      auto reservation = log_->rewrite_blob_pointer(pid, page->cache_infos.front().pointer.blob_lsn, guard);
      if (!reservation) return make_unexpected(reservation.error());
      // The page keeps its ts, since only the place of its pointer in the log changes. A writer
      // with the older view then retries instead of reporting a conflict.
      const CacheInfo info{page->ts(), reservation->lsn(), reservation->pointer(), reservation->log_size()};
      // A paged-out blob stays paged out: only its pointer moves.
      auto moved = std::make_unique<Page>(Page{page->update.copy(), {info}});
      Page* current = page;
      if (slot.compare_exchange_strong(current, moved.get())) {
        Page* installed = moved.release();
        retire(page, guard);
        // The same order as in cas_record: swap, mark, complete. page is already retired, and the
        // guard keeps its fragments readable.
        if (auto marked = log_->iobufs().sa_mark_replace(pid, info.lsn, page->cache_infos.list(), info); !marked) {
          cancel(std::move(*reservation));
          log_->iobufs().fail(marked.error());
          return make_unexpected(marked.error());
        }
        if (auto completed = std::move(*reservation).complete(); !completed) return make_unexpected(completed.error());
        note_access(pid, installed->memory(), guard);
        VASK_TRACE(kTarget, "rewriting pid {} succeeded", pid);
        return {};
      }
      if (auto aborted = std::move(*reservation).abort(); !aborted) return make_unexpected(aborted.error());
      VASK_TRACE(kTarget, "rewriting pid {} failed", pid);
      continue;
    }

    VASK_TRACE(kTarget, "rewriting page with pid {}", pid);
    // A FreshRecord can be neither copied nor moved, so each branch below builds it in place. Each
    // also sets against to the view its value was taken from; a swap that expects that view cannot
    // overwrite a newer value with an older one.
    std::optional<FreshRecord> value;
    PageView against;
    if (pid == COUNTER_PAGE_ID) {
      auto counter = get_idgen(guard);
      if (!counter) return make_unexpected(counter.error());
      value.emplace(Update{Update::Counter{counter->second}});
      against = counter->first;
    } else if (pid == META_PAGE_ID) {
      auto meta = get_meta(guard);
      if (!meta) return make_unexpected(meta.error());
      value.emplace(Update{(*meta)->update->as_meta()});
      against = *meta;
    } else {
      // get reads a paged-out page back with its deltas applied. The page therefore leaves the
      // segment as one whole fragment, even if just one of its deltas lay there.
      auto node = get(pid, guard);
      if (!node) return make_unexpected(node.error());
      if (*node) {
        // The moved page holds the same leaf: it borrows the strings of the record it replaces.
        const Node& current = ***node;
        if (current.is_leaf()) {
          value.emplace(current.borrowing_successor(nullptr));
        } else {
          value.emplace(Update{current});
        }
        against = (*node)->view;
      } else {
        Page* current = slot.load();
        if (current == nullptr) fatal("expected page missing in rewrite");
        if (!current->is_gone()) {
          VASK_DEBUG(kTarget,
                     "when rewriting pid {} we encountered a rewritten node with a link {} that we previously "
                     "witnessed a Free for (PageCache::get returned None), assuming we can just return now since "
                     "the Free was replace'd",
                     pid, current->debug());
          return {};
        }
        // A freed page is moved as well: its Free message is logged again, so that the page is
        // still known to be free when the old segment is gone.
        value.emplace(Update{Update::Free{}});
        against = PageView{current, &slot};
      }
    }
    // Passing true keeps the ts. When the swap is lost, the value given back is dropped and the
    // next round builds a new one from the current record.
    auto outcome = cas_record(pid, against, *value, true, guard);
    if (!outcome) return make_unexpected(outcome.error());
    VASK_TRACE(kTarget, "rewriting pid {} success: {}", pid, outcome->ok());
    if (outcome->ok()) return {};
  }
}

Result<bool> PageCache::attempt_gc() {
  // The read side first: a batch in progress is waited for without holding back reclamation.
  const auto protector = concurrency_control::read();
  const ebr::Guard guard;
  const auto next = log_->iobufs().segment_cleaner()->pop();
  // false means that nothing was queued. true means that an entry was taken from the queue, even
  // if rewrite_page then found that the page had already left the segment.
  if (!next) return false;
  if (auto moved = rewrite_page(next->first, next->second, guard); !moved) return make_unexpected(moved.error());
  return true;
}

// ---- diagnostics ----

std::optional<PageView> PageCache::peek(PageId pid, const ebr::Guard& guard) {
  // Shows the record as it stands: a paged-out value is not read back, the LRU is not told, and
  // freed or reserved pages are returned like others.
  PageSlot& slot = table_.traverse(pid, guard);
  Page* page = slot.load();
  if (page == nullptr) return std::nullopt;
  return PageView{page, &slot};
}

// One more than the highest id handed out: with ids 0 to 4 in use it returns 5. The call waits
// while another thread is installing the first value of a new id.
PageId PageCache::high_water_mark() const {
  std::lock_guard lock(max_mutex_);
  return max_;
}

std::vector<PageId> PageCache::free_list() const {
  std::lock_guard lock(free_->mutex);
  // From the highest id to the lowest, the order in which allocate_inner would take them.
  return std::vector<PageId>(free_->ids.rbegin(), free_->ids.rend());
}

std::string PageCache::debug() const {
  // free_list locks the free list while max_mutex_ is held. allocate_inner does the same when it
  // returns a new id after an error, so where both are held max_mutex_ comes first.
  std::lock_guard lock(max_mutex_);
  return fmt::format("PageCache {{ max: {} free: [{}] }}\n", max_, fmt::join(free_list(), ", "));
}

}  // namespace vask::pagecache
