// The segment accountant: which segment of the log file the log writes next, which pages still have live
// fragments in each segment and how many live bytes, when a segment must be cleaned (its live pages
// rewritten elsewhere), when it is free for reuse, and shrinking the file when free segments lie at its
// end. Segment states: Free -> Active (handed out, or holding snapshot pages) -> Inactive (wholly below
// the stable lsn) -> Draining (live bytes at most half a segment, or chosen by the tail rule) -> Free
// (every page counted at deactivation replaced). The accountant is single-threaded: the log's I/O buffers
// serialise every call with their accountant mutex. The `SegmentCleaner` (shared with the page cache)
// and the pending truncations are the only state other threads touch, each behind its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "vask/config.hpp"
#include "vask/error.hpp"
#include "vask/oneshot.hpp"
#include "vask/pagecache/cache_info.hpp"
#include "vask/pagecache/snapshot.hpp"

namespace vask::pagecache {

// The pages still to be moved out of draining segments, by segment offset. Any thread.
class SegmentCleaner {
 public:
  // Records the pages of a segment, in any order and without repeats; a segment is added once.
  void add_pids(LogOffset offset, std::vector<PageId> pids);
  // The smallest page id of the segment with the smallest offset; an emptied segment is dropped and
  // reported as nothing, so the next call moves on to the following segment.
  std::optional<std::pair<PageId, LogOffset>> pop();
  void remove(LogOffset offset);

 private:
  // A segment's pages in ascending order and the first one not yet handed out: a draining segment may
  // still hold most of its pages, and a node-based set cost six times the bytes of the ids.
  struct Pending {
    std::vector<PageId> pids;
    std::size_t next = 0;
  };

  mutable std::mutex mutex_;
  std::map<LogOffset, Pending> to_clean_;
};

// A link or replace that arrived while another thread held the accountant.
struct SegmentOp {
  struct Link {
    PageId pid;
    CacheInfo cache_info;
  };
  struct Replace {
    PageId pid;
    Lsn lsn;
    std::vector<CacheInfo> old_cache_infos;
    CacheInfo new_cache_info;
  };
  std::variant<Link, Replace> op;
};

// The pages still live in an inactive segment: fixed when the segment is deactivated, then only
// removed from as pages are replaced. A sorted table with a removal mark per entry: every replacement of
// a page with a fragment there removes one id, and a search of one contiguous table touches far fewer
// cache lines than a search of a node-based set. The inactive segments together list about one id per
// stored fragment, so ids are kept as 4-byte offsets from the first one whenever they span less than
// 2^32 (any database of fewer than four billion pages), as 8-byte ids otherwise.
class LivePids {
 public:
  LivePids() = default;
  // `sorted` ascending, without repeats.
  explicit LivePids(std::vector<PageId> sorted);

  void remove(PageId pid);
  // The ids still live, ascending.
  std::vector<PageId> remaining() const;
  // The same as a set, for diagnostics.
  std::set<PageId> live() const;

 private:
  PageId base_ = 0;
  std::variant<std::vector<std::uint32_t>, std::vector<PageId>> offsets_;
  std::vector<bool> removed_;
};

struct Segment {
  struct Free {
    // The lsn the segment had before draining freed it.
    std::optional<Lsn> previous_lsn;
  };
  struct Active {
    Lsn lsn = 0;
    std::uint64_t rss = 0;
    std::uint64_t deferred_replaced_rss = 0;
    // Appended as pages are linked and replaced (a page may repeat): every write touches these, so they
    // are made sets only once, when the segment is deactivated.
    std::vector<PageId> deferred_replaced_pids;
    std::vector<PageId> pids;
    Lsn latest_replacement_lsn = 0;
    std::unordered_set<Lsn> can_free_upon_deactivation;
    std::unordered_set<Lsn> deferred_rm_blob;
  };
  struct Inactive {
    Lsn lsn = 0;
    std::uint64_t rss = 0;
    LivePids pids;
    std::uint64_t max_pids = 0;
    std::uint64_t replaced_pids = 0;
    Lsn latest_replacement_lsn = 0;
  };
  struct Draining {
    Lsn lsn = 0;
    std::uint64_t max_pids = 0;
    std::uint64_t replaced_pids = 0;
    Lsn latest_replacement_lsn = 0;
  };

  bool is_free() const { return std::holds_alternative<Free>(state); }
  bool is_active() const { return std::holds_alternative<Active>(state); }
  bool is_inactive() const { return std::holds_alternative<Inactive>(state); }
  bool is_draining() const { return std::holds_alternative<Draining>(state); }
  Lsn lsn() const;
  std::string debug() const;

  std::variant<Free, Active, Inactive, Draining> state;
};

class SegmentAccountant {
 public:
  // The headroom kept for removals once the device is full, in segments.
  static constexpr std::size_t kReserveSegments = 8;

  // Builds the accounting from the snapshot and the file: segments holding snapshot pages (and the active
  // segment) become Active, every other segment is freed and zeroed on disk, free segments at the end of
  // the file are truncated away. A snapshot naming a segment past the file is Corruption.
  static Result<SegmentAccountant> start(RunningConfig config, const Snapshot& snapshot,
                                         std::shared_ptr<SegmentCleaner> cleaner);

  SegmentAccountant(SegmentAccountant&&) = default;
  SegmentAccountant& operator=(SegmentAccountant&&) = default;

  // The offset of the segment the log writes next for a segment beginning at `lsn`. A segment past the
  // end of the file has its blocks allocated first, so no log write into it can run out of space; when
  // they cannot be allocated the result is the no-space Io error and nothing changes.
  Result<LogOffset> next(Lsn lsn);
  // Whether the log's headroom (free segments plus blocks allocated past the tip) has fallen below
  // `kReserveSegments` segments and could not be allocated: writes that add data should be refused then,
  // so that removals, which free space, still find room. Updated by `next` and `refresh_space`.
  bool space_low() const { return space_low_; }
  // Tries again to allocate the missing headroom; returns space_low().
  bool refresh_space();
  void mark_link(PageId pid, const CacheInfo& cache_info);
  Result<void> mark_replace(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old_cache_infos,
                            const CacheInfo& new_cache_info);
  // Everything below `stable_lsn` is durable: deactivates the segments wholly below its segment.
  Result<void> stabilize(Lsn stable_lsn);
  Result<void> apply(const SegmentOp& op);

  // Views for tests and diagnostics.
  const std::vector<Segment>& segments() const { return segments_; }
  const std::set<LogOffset>& free_offsets() const { return free_; }
  LogOffset tip() const { return tip_; }
  const std::map<Lsn, LogOffset>& ordering() const { return ordering_; }
  // Waits for every pending truncation; the first failure is returned.
  Result<void> await_truncations();

 private:
  SegmentAccountant(RunningConfig config, std::shared_ptr<SegmentCleaner> cleaner);

  Segment& segment_at(std::size_t index);
  std::size_t index_of(LogOffset offset) const { return offset / segment_size_; }
  Lsn segment_base(Lsn lsn) const { return lsn - lsn % static_cast<Lsn>(segment_size_); }
  Result<void> free_segment(LogOffset offset);
  Result<void> possibly_clean_or_free_segment(std::size_t index, Lsn lsn);
  Result<void> remove_blob_on(std::size_t index, Lsn blob);
  Result<void> wait_truncations_from(LogOffset from);
  // Allocates the blocks from the tip (or the end of what is allocated already) up to `end`.
  Result<void> allocate_to(LogOffset end);

  RunningConfig config_;
  std::size_t segment_size_;
  std::vector<Segment> segments_;
  std::set<LogOffset> free_;
  LogOffset tip_ = 0;
  Lsn max_stabilized_lsn_ = -1;
  std::shared_ptr<SegmentCleaner> cleaner_;
  std::map<Lsn, LogOffset> ordering_;
  // Every block of the file between the tip and this offset is allocated; a truncation lowers it.
  LogOffset allocated_end_ = 0;
  bool allocation_unsupported_ = false;
  bool space_low_ = false;
  std::map<LogOffset, OneShot<Result<void>>> truncations_;
  std::shared_ptr<std::mutex> truncation_order_ = std::make_shared<std::mutex>();
};

}  // namespace vask::pagecache
