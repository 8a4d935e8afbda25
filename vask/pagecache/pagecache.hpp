// `PageCache`, the engine's store of logical pages. A page's durable form is a list of fragments in the
// log (one whole version, then up to 9 deltas); its in-memory form, when cached, is the value built from
// them. Every change is logged first (a reservation) and then published by one compare-and-swap on the
// page's slot in the page table; the reservation is completed when the swap wins and cancelled when it
// loses. Each change advances the page's version stamp `ts` by one; relocating a page out of a segment
// being cleaned keeps it, so a writer that loses to a relocation sees an equal ts and retries by itself.
// The LRU bounds the materialised values: evicted pages keep their fragment lists and are read back from
// the log on next use. Page 0 holds the tree catalog (`Meta`), page 1 the id counter.
//
// Threads: any number of threads use one page cache at once, each operation under the caller's epoch
// guard; views stay readable while that guard is held. Reads of cached pages take no lock. Locks: the
// free-list mutex (one push or pop) and the high-water-mark mutex (held by an allocation of a never-used
// id until its first value is in place, so ids enter the table in order). Freed ids return to the free
// list only once every thread pinned at the free has unpinned.
//
// Damaged stored data (a payload that does not decode, a decoded node that breaks the node invariants, a
// message of another page) is the Corruption error at the fragment's pointer, logged at ERROR; it never
// stops the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vask/config.hpp"
#include "vask/ebr.hpp"
#include "vask/error.hpp"
#include "vask/lru.hpp"
#include "vask/pagecache/logger.hpp"
#include "vask/pagecache/page.hpp"
#include "vask/pagecache/pagetable.hpp"

namespace vask::pagecache {

// Success, or the root the catalog actually records for the name (absent: no entry).
using RootCasOutcome = std::expected<void, std::optional<PageId>>;

class PageCache {
 public:
  // Opens the page cache of a started database: reads the newest snapshot (replaying the log after it),
  // fills the page table, loads the catalog and counter pages (creating both on a new database) and
  // starts the log. Runs once per open, before the page cache is shared.
  static Result<std::shared_ptr<PageCache>> start(RunningConfig config);
  // Flushes the log and, once everything written is durable, leaves the snapshot of the page table as
  // it stands, so the next open replays nothing; waits for deferred releases when not called from
  // inside an epoch.
  ~PageCache();
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  // The tree node of a page, read back from the log when not cached; none when the page is free, has no
  // fragments or was never allocated. Pages 0, 1 and the batch-manifest id are refused (Unsupported).
  Result<std::optional<NodeView>> get(PageId pid, const ebr::Guard& guard);

  // Appends a delta to a page whose current version `old` holds a node; a page holding 10 fragments is
  // written whole instead. Failure gives the link back with the current view (none when the page is gone).
  Result<CasOutcome<Link>> link(PageId pid, PageView old, Link link, const ebr::Guard& guard);
  // Writes a whole new version, then moves one page out of a segment being cleaned.
  Result<CasOutcome<Node>> replace(PageId pid, PageView old, Node node, const ebr::Guard& guard);
  // The shared replacement primitive for whole values (never a Link). Without `is_rewrite` the ts
  // advances and a swap lost to a relocation (equal ts) is retried; with it the ts is kept and a lost
  // swap is returned at once.
  Result<CasOutcome<Update>> cas_page(PageId pid, PageView old, Update update, bool is_rewrite,
                                      const ebr::Guard& guard);

  // A new page holding the value: the largest freed id, else the next never-used one.
  Result<std::pair<PageId, PageView>> allocate(Node node, const ebr::Guard& guard);
  Result<std::pair<PageId, PageView>> allocate_inner(Update update, const ebr::Guard& guard);
  // Frees a page; its id is reused only after every thread pinned now has unpinned. Pages 0, 1 and the
  // batch-manifest id are refused (Unsupported). Failure: none when the page was free already.
  Result<CasOutcome<std::monostate>> free(PageId pid, PageView old, const ebr::Guard& guard);

  // Reads and decodes one fragment; `log_size`, its slot's bytes when known, saves a read.
  Result<Update> pull(PageId pid, Lsn lsn, DiskPtr pointer, std::uint64_t log_size = 0);
  // Drops the materialised values of the pages (keeping their fragments); skips pages 0 and 1.
  void page_out(const std::vector<PageId>& pids, const ebr::Guard& guard);

  // The catalog page; its update is a Meta.
  Result<PageView> get_meta(const ebr::Guard& guard);
  // The counter page and its value.
  Result<std::pair<PageView, std::uint64_t>> get_idgen(const ebr::Guard& guard);

  // Catalog: the root page of a tree (CollectionNotFound when absent), and the compare-and-swap of one
  // entry (an absent new root removes it).
  Result<PageId> meta_pid_for_name(Bytes name, const ebr::Guard& guard);
  Result<RootCasOutcome> cas_root_in_meta(Bytes name, std::optional<PageId> expected, std::optional<PageId> new_root,
                                          const ebr::Guard& guard);

  // Segment cleaning: moves the page out of the segment holding `offset` without changing its value
  // (nothing when no fragment lies there); one cleaning step of the flusher (true when a page moved).
  Result<void> rewrite_page(PageId pid, LogOffset offset, const ebr::Guard& guard);
  Result<bool> attempt_gc();

  // Opens a batch: a manifest reservation the batch's writer closes with Reservation::mark_writebatch.
  Result<Reservation> pin_log(const ebr::Guard& guard);
  // Makes every log write reserved so far durable; the bytes the stable log position advanced.
  Result<std::size_t> flush();

  // Writes the recovery snapshot of the page table as it stands, while writers go on: its replay starts
  // where the log's current buffer begins. False, writing nothing, when the log sits in a segment's
  // last bytes (a later call succeeds) or the database's directory was removed. A failure leaves the
  // previous snapshot in force.
  Result<bool> take_snapshot();
  // take_snapshot once the log has grown by the configured bytes since the last snapshot; the flusher
  // calls it every cycle.
  Result<bool> snapshot_if_due();

  Log& log() { return *log_; }
  const RunningConfig& config() const { return config_; }

  // Id generator state derived from the counter page at start.
  std::uint64_t next_id() const { return next_id_; }
  std::uint64_t persisted_id() const { return persisted_id_; }
  bool reopened() const { return reopened_; }

  // Diagnostics: the slot's record as it is (no log read, no LRU access), the high-water mark and the
  // free list (largest first).
  std::optional<PageView> peek(PageId pid, const ebr::Guard& guard);
  PageId high_water_mark() const;
  std::vector<PageId> free_list() const;

  // "PageCache { max: {} free: {} }\n"
  std::string debug() const;

 private:
  // Freed ids, largest reused first. Shared with the deferred pushes of `free`, which may run after the
  // page cache is gone.
  struct FreeList {
    std::mutex mutex;
    std::set<PageId> ids;
  };

  PageCache(RunningConfig config, std::unique_ptr<Lru> lru, Log log);

  // Fills the page table from the snapshot's page states, taking them out of it as it goes.
  Result<void> load_snapshot(Snapshot& snapshot, const ebr::Guard& guard);
  // Sets `state` to the snapshot of a page as its slot records it: its fragments, its free message or a
  // gap. Any number of threads at once.
  void page_state(PageId pid, const ebr::Guard& guard, PageState& state);
  // The close-time snapshot; a failure only leaves the replay of the log to the next open.
  void persist_at_close();
  Result<void> create_reserved_pages(const ebr::Guard& guard);
  // get for a page found paged out: reads it back and installs it (another thread may do so first).
  Result<std::optional<NodeView>> materialize(PageId pid, PageSlot& slot, const ebr::Guard& guard);
  Result<Node> reassemble(PageId pid, const Page& page);
  Result<Reservation> reserve_update(PageId pid, const Update& update, const ebr::Guard& guard);
  // cas_page and replace for a record that may borrow from the one it replaces.
  Result<CasOutcome<Update>> cas_record(PageId pid, PageView old, FreshRecord& fresh, bool is_rewrite,
                                        const ebr::Guard& guard);
  Result<CasOutcome<Node>> replace_record(PageId pid, PageView old, FreshRecord& fresh, const ebr::Guard& guard);
  // Cancels a reservation whose message must not count; a failure becomes the global error.
  void cancel(Reservation reservation);
  void note_access(PageId pid, std::uint64_t size, const ebr::Guard& guard);
  void push_free(PageId pid);

  RunningConfig config_;
  std::unique_ptr<Lru> lru_;
  PageTable table_;
  mutable std::mutex max_mutex_;
  PageId max_ = 0;
  std::shared_ptr<FreeList> free_ = std::make_shared<FreeList>();
  std::optional<Log> log_;
  std::uint64_t next_id_ = 0;
  std::uint64_t persisted_id_ = 0;
  bool reopened_ = false;
  // Set once start has loaded the page table: a page cache whose start failed leaves no snapshot.
  bool started_ = false;
  // Where the replay of the newest snapshot starts.
  std::atomic<Lsn> last_snapshot_lsn_{0};
};

}  // namespace vask::pagecache
