/*
 * Keeps account of which log segments hold live pages and decides when a segment is emptied,
 * reused or cut off the file. A segment goes from Free to Active when next hands it out, to
 * Inactive when stabilize passes it, to Draining when its pages are queued for the cleaner, and
 * back to Free once its pages are all replaced. start rebuilds this from a snapshot, and apply
 * feeds in later links and replacements. ordering_ maps a segment's lsn to its file offset, free_
 * holds the reusable offsets, and tip_ is where the next new segment would begin.
 */
#include "vask/pagecache/segment.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vask/fatal.hpp"
#include "vask/log.hpp"
#include "vask/pagecache/blob_io.hpp"
#include "vask/pagecache/parallel_io.hpp"
#include "vask/threadpool.hpp"

namespace vask::pagecache {
namespace {

constexpr std::string_view kTarget = "vask::pagecache::segment";

std::unexpected<Error> io_error(IoError error) { return make_unexpected(Error::io(std::move(error))); }

std::set<PageId> as_set(const std::vector<PageId>& pids) { return {pids.begin(), pids.end()}; }

void sort_unique(std::vector<PageId>& pids) {
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
}

// A fresh Active replaces the whole state, so the page list starts empty and the Free state's
// previous_lsn is dropped.
void free_to_active(Segment& segment, Lsn lsn) {
  VASK_TRACE(kTarget, "setting Segment to Active with new lsn {}", lsn);
  if (!segment.is_free()) fatal("assertion failed: self.is_free()");
  Segment::Active active;
  active.lsn = lsn;
  segment.state = std::move(active);
}

// Adds a fragment of `size` bytes to an Active segment. A page with several fragments here is
// listed once for each of them; stabilize removes the duplicates, so that max_pids counts pages
// and not fragments. The lsn must be the segment's own base lsn, which catches a link to a segment
// that has been reused.
void insert_pid(Segment& segment, PageId pid, Lsn lsn, std::uint64_t size) {
  auto* active = std::get_if<Segment::Active>(&segment.state);
  if (active == nullptr) fatal(fmt::format("called insert_pid on {}", segment.debug()));
  if (active->lsn != lsn) {
    fatal(fmt::format("insert_pid specified lsn {} for pid {} in segment {}", lsn, pid, segment.debug()));
  }
  active->pids.push_back(pid);
  active->rss += size;
}

// Takes `size` bytes of a page out of a segment's account because the page was rewritten in the
// segment that starts at `replacement_lsn`. If that is this same segment, the page still has its
// new fragment here, so the bytes are dead but the page does not count as replaced. Call it once
// per page and segment for a replacement, since the Inactive and Draining counts rise by one on
// each such call.
void remove_pid(Segment& segment, PageId pid, Lsn replacement_lsn, std::uint64_t size) {
  std::visit(
      [&](auto& state) {
        using S = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<S, Segment::Free>) {
          fatal(fmt::format("called remove pid {} on Segment::Free", pid));
        } else {
          if (state.lsn > replacement_lsn) fatal("assertion failed: lsn <= replacement_lsn");
          // An Active segment only notes the loss: its page list and rss stay whole until
          // stabilize subtracts the deferred amounts.
          if constexpr (std::is_same_v<S, Segment::Active>) {
            if (state.lsn != replacement_lsn) state.deferred_replaced_pids.push_back(pid);
            state.deferred_replaced_rss += size;
          } else if constexpr (std::is_same_v<S, Segment::Inactive>) {
            if (state.lsn != replacement_lsn) {
              state.pids.remove(pid);
              state.replaced_pids += 1;
            }
            if (state.rss < size) fatal("segment rss went below zero");
            state.rss -= size;
          } else {
            // The page list has already gone to the cleaner and rss is no longer kept, so counting
            // replaced pages up to max_pids is all that remains to be done.
            if (state.lsn != replacement_lsn) state.replaced_pids += 1;
          }
          // The newest replacement decides when the segment may be reused, so the highest lsn is
          // kept.
          state.latest_replacement_lsn = std::max(state.latest_replacement_lsn, replacement_lsn);
        }
      },
      segment.state);
}

}  // namespace

// Stores the pages as distances from the smallest id, in 32 bits if the largest distance fits and
// at full width otherwise. The input must be sorted, because its ends give the range and remove
// uses a binary search. Pages 1000, 1003 and 1010 become base 1000 with offsets 0, 3 and 10.
LivePids::LivePids(std::vector<PageId> sorted) : removed_(sorted.size(), false) {
  if (sorted.empty()) return;
  base_ = sorted.front();
  if (sorted.back() - base_ > std::numeric_limits<std::uint32_t>::max()) {
    for (PageId& id : sorted) id -= base_;
    offsets_ = std::move(sorted);
    return;
  }
  std::vector<std::uint32_t> narrow;
  narrow.reserve(sorted.size());
  for (const PageId id : sorted) narrow.push_back(static_cast<std::uint32_t>(id - base_));
  offsets_ = std::move(narrow);
}

// Flags the page instead of erasing it, so the offsets stay in place and a repeated removal
// changes nothing. With base 1000, page 1003 is looked up as offset 3. A page that is not in the
// list is ignored.
void LivePids::remove(PageId pid) {
  if (pid < base_) return;
  const PageId offset = pid - base_;
  std::visit(
      [&](const auto& offsets) {
        using Offset = typename std::decay_t<decltype(offsets)>::value_type;
        // Without this test the cast below could wrap: a distance of 4294967299 would become 3 in
        // the 32-bit form and might remove the wrong page.
        if (offset > std::numeric_limits<Offset>::max()) return;
        const auto found = std::lower_bound(offsets.begin(), offsets.end(), static_cast<Offset>(offset));
        if (found != offsets.end() && *found == offset) removed_[static_cast<std::size_t>(found - offsets.begin())] = true;
      },
      offsets_);
}

std::vector<PageId> LivePids::remaining() const {
  std::vector<PageId> out;
  out.reserve(static_cast<std::size_t>(std::count(removed_.begin(), removed_.end(), false)));
  std::visit(
      [&](const auto& offsets) {
        for (std::size_t i = 0; i < offsets.size(); ++i) {
          if (!removed_[i]) out.push_back(base_ + offsets[i]);
        }
      },
      offsets_);
  return out;
}

std::set<PageId> LivePids::live() const { return as_set(remaining()); }

// Duplicates are dropped so that a page is offered once per queued segment. An offset that is
// still queued must not be added again; free_segment removes the entry before the segment can be
// reused under a new lsn.
void SegmentCleaner::add_pids(LogOffset offset, std::vector<PageId> pids) {
  sort_unique(pids);
  pids.shrink_to_fit();
  std::lock_guard lock(mutex_);
  if (!to_clean_.emplace(offset, Pending{std::move(pids)}).second) fatal("assertion failed: prev.is_none()");
}

// Hands out the pages of the first queued segment one by one. The call that finds its list used up
// erases the entry and returns nothing, even if other segments are queued, and the call after that
// starts on the next one. A list of 7 and 9 thus gives 7, 9, then nothing.
std::optional<std::pair<PageId, LogOffset>> SegmentCleaner::pop() {
  std::lock_guard lock(mutex_);
  if (to_clean_.empty()) return std::nullopt;
  auto first = to_clean_.begin();
  Pending& pending = first->second;
  if (pending.next == pending.pids.size()) {
    to_clean_.erase(first);
    return std::nullopt;
  }
  return std::pair(pending.pids[pending.next++], first->first);
}

void SegmentCleaner::remove(LogOffset offset) {
  std::lock_guard lock(mutex_);
  to_clean_.erase(offset);
}

Lsn Segment::lsn() const {
  return std::visit(
      [](const auto& state) -> Lsn {
        if constexpr (std::is_same_v<std::decay_t<decltype(state)>, Segment::Free>) {
          fatal("called lsn on Segment::Free");
        } else {
          return state.lsn;
        }
      },
      state);
}

std::string Segment::debug() const {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Segment::Free>) {
          return s.previous_lsn ? fmt::format("Free(Free {{ previous_lsn: Some({}) }})", *s.previous_lsn)
                                : std::string("Free(Free { previous_lsn: None })");
        } else if constexpr (std::is_same_v<S, Segment::Active>) {
          // Printing the lists as sets hides the duplicates that an Active segment may hold.
          return fmt::format(
              "Active(Active {{ lsn: {}, rss: {}, deferred_replaced_rss: {}, deferred_replaced_pids: {}, pids: {}, "
              "latest_replacement_lsn: {} }})",
              s.lsn, s.rss, s.deferred_replaced_rss, as_set(s.deferred_replaced_pids), as_set(s.pids),
              s.latest_replacement_lsn);
        } else if constexpr (std::is_same_v<S, Segment::Inactive>) {
          return fmt::format(
              "Inactive(Inactive {{ lsn: {}, rss: {}, pids: {}, max_pids: {}, replaced_pids: {}, "
              "latest_replacement_lsn: {} }})",
              s.lsn, s.rss, s.pids.live(), s.max_pids, s.replaced_pids, s.latest_replacement_lsn);
        } else {
          return fmt::format(
              "Draining(Draining {{ lsn: {}, max_pids: {}, replaced_pids: {}, latest_replacement_lsn: {} }})", s.lsn,
              s.max_pids, s.replaced_pids, s.latest_replacement_lsn);
        }
      },
      state);
}

SegmentAccountant::SegmentAccountant(RunningConfig config, std::shared_ptr<SegmentCleaner> cleaner)
    : config_(std::move(config)), segment_size_(config_->segment_size), cleaner_(std::move(cleaner)) {}

// Grows the table when the index is past its end. Growth can move the segments, so a reference
// obtained earlier must not be used after a call with a new index.
Segment& SegmentAccountant::segment_at(std::size_t index) {
  if (index >= segments_.size()) segments_.resize(index + 1);
  return segments_[index];
}

// Rebuilds the accounts in an order that matters: segments named by the snapshot become Active,
// the rest are freed, and ordering_ is filled last from those still in use. Recovered segments are
// Active whatever their age; stabilize is what moves them on.
Result<SegmentAccountant> SegmentAccountant::start(RunningConfig config, const Snapshot& snapshot,
                                                   std::shared_ptr<SegmentCleaner> cleaner) {
  SegmentAccountant sa(std::move(config), std::move(cleaner));
  const std::size_t size = sa.segment_size_;
  auto metadata = sa.config_.file->metadata();
  if (!metadata) return io_error(metadata.error());
  // Rounds up so that a partly filled last segment gets an entry: 250 bytes in segments of 100
  // give (250 + 99) / 100 = 3.
  sa.segments_.resize((metadata->size + size - 1) / size);

  // The segment being filled may hold no live page, so it is claimed before the page table is
  // read; otherwise it would be taken for free and zeroed. It may start right at the end of the
  // known segments, but no further out.
  if (snapshot.active_segment) {
    const std::size_t index = sa.index_of(*snapshot.active_segment);
    if (index == sa.segments_.size()) sa.segments_.emplace_back();
    if (index >= sa.segments_.size()) {
      VASK_ERROR(kTarget, "failed to properly initialize segments, suspected disk corruption");
      return make_unexpected(Error::corruption());
    }
    const Lsn base = sa.segment_base(snapshot.stable_lsn.value_or(0));
    VASK_TRACE(kTarget, "setting segment for tip_lid {} to stable_lsn {}", *snapshot.active_segment, base);
    if (sa.segments_[index].is_free()) {
      VASK_TRACE(kTarget, "(snapshot) recovering segment with base lsn {}", base);
      free_to_active(sa.segments_[index], base);
    }
  }

  // Checks a fragment before counting it. Its place and lsn come from the snapshot, so a mismatch
  // returns a corruption error here instead of reaching the fatal checks in insert_pid. Whatever
  // claims a segment first sets its base lsn, and later fragments must agree with it.
  auto add = [&](PageId pid, Lsn lsn, std::uint64_t fragment_size, LogOffset offset) -> Result<void> {
    const std::size_t index = sa.index_of(offset);
    // Only a damaged snapshot names a place past the end of the file.
    if (index >= sa.segments_.size()) {
      VASK_ERROR(kTarget, "snapshot fragment of pid {} at lid {} lies beyond the log file of {} segments", pid, offset,
                 sa.segments_.size());
      return make_unexpected(Error::corruption(DiskPtr::inline_at(offset)));
    }
    VASK_TRACE(kTarget, "adding lsn: {} lid: {} sz: {} for pid {} to segment {} during SA recovery", lsn, offset,
               fragment_size, pid, index);
    Segment& segment = sa.segments_[index];
    const Lsn base = sa.segment_base(lsn);
    if (segment.is_free()) {
      VASK_TRACE(kTarget, "(snapshot) recovering segment with base lsn {}", base);
      free_to_active(segment, base);
    }
    if (!segment.is_active() || std::get<Segment::Active>(segment.state).lsn != base) {
      VASK_ERROR(kTarget, "snapshot fragment of pid {} at lsn {} disagrees with segment {}", pid, lsn, segment.debug());
      return make_unexpected(Error::corruption(DiskPtr::inline_at(offset)));
    }
    insert_pid(segment, pid, base, fragment_size);
    return {};
  };
  for (PageId pid = 0; pid < snapshot.pt.size(); ++pid) {
    const PageState& state = snapshot.pt[pid];
    if (const auto* present = std::get_if<PageState::Present>(&state.value)) {
      if (auto added = add(pid, present->base.lsn, present->base.size, present->base.pointer.offset); !added) {
        return make_unexpected(added.error());
      }
      for (const Fragment& frag : present->frags) {
        if (auto added = add(pid, frag.lsn, frag.size, frag.pointer.offset); !added) return make_unexpected(added.error());
      }
    } else if (const auto* free = std::get_if<PageState::Free>(&state.value)) {
      // A gap (lsn -1) has no message anywhere.
      if (free->lsn < 0) continue;
      // The message that freed the page counts as a fragment too, so it keeps its segment in use
      // until it is replaced.
      if (auto added = add(pid, free->lsn, FREE_FRAGMENT_SIZE, free->pointer.offset); !added) {
        return make_unexpected(added.error());
      }
    } else {
      fatal(fmt::format("tried to recover pagestate from a {}", state.debug()));
    }
  }

  std::vector<LogOffset> free_offsets;
  for (std::size_t index = 0; index < sa.segments_.size(); ++index) {
    const LogOffset offset = index * size;
    if (offset >= sa.tip_) {
      sa.tip_ = offset + size;
      VASK_TRACE(kTarget, "raised self.tip to {} during SA initialization", sa.tip_);
    }
    if (sa.segments_[index].is_free()) free_offsets.push_back(offset);
  }
  // The offsets are in rising order. free_segment lowers the tip only when the last segment is
  // free, and that one comes at the end of the list, so no offset still to be freed lies past the
  // tip.
  for (const LogOffset offset : free_offsets) {
    if (auto freed = sa.free_segment(offset); !freed) return make_unexpected(freed.error());
  }
  // Zeroed only once every free segment is accounted: a segment at or past the final tip is being
  // truncated away, and writing zeros there would grow the file again.
  const std::vector<std::uint8_t> zeros(size, 0);
  for (const LogOffset offset : free_offsets) {
    if (offset >= sa.tip_) continue;
    if (auto zeroed = pwrite_all(*sa.config_.file, zeros, offset); !zeroed) return io_error(zeroed.error());
  }
  if (auto awaited = sa.await_truncations(); !awaited) return make_unexpected(awaited.error());

  for (std::size_t index = 0; index < sa.segments_.size(); ++index) {
    if (!sa.segments_[index].is_free()) sa.ordering_.emplace(sa.segments_[index].lsn(), index * size);
  }
  if (!sa.free_.empty() && *sa.free_.rbegin() >= sa.tip_) {
    fatal(fmt::format("expected recovered tip {} to be above max item in recovered free list {}", sa.tip_,
                      *sa.free_.rbegin()));
  }
  VASK_DEBUG(kTarget, "SA starting with tip {} stable {} free {}", sa.tip_, sa.max_stabilized_lsn_, sa.free_);
  return sa;
}

Result<void> SegmentAccountant::await_truncations() { return wait_truncations_from(0); }

// Waits for the pending truncations to length `from` or more and returns the first failure. The
// receivers leave truncations_ before the first wait, because waiting uses them up and no spent
// receiver may stay in the map.
Result<void> SegmentAccountant::wait_truncations_from(LogOffset from) {
  auto first = truncations_.lower_bound(from);
  std::map<LogOffset, OneShot<Result<void>>> waiting;
  waiting.insert(std::make_move_iterator(first), std::make_move_iterator(truncations_.end()));
  truncations_.erase(first, truncations_.end());
  for (auto& [length, receiver] : waiting) {
    auto result = std::move(receiver).wait();
    if (!result) fatal("threadpool should not crash");
    if (!*result) {
      VASK_ERROR(kTarget, "failed to shrink file: {}", result->error().display());
      return make_unexpected(result->error());
    }
  }
  return {};
}

// Hands out file space for the segment that starts at `lsn`. The lowest free offset goes first,
// which lets free space gather at the end of the file, where free_segment can cut it off.
Result<LogOffset> SegmentAccountant::next(Lsn lsn) {
  if (lsn % static_cast<Lsn>(segment_size_) != 0) fatal("unaligned Lsn provided to next!");
  VASK_TRACE(kTarget, "evaluating free list {} in SA::next", free_);
  LogOffset offset = 0;
  if (!free_.empty()) {
    offset = *free_.begin();
    free_.erase(free_.begin());
  } else {
    // Space is reserved before the tip moves, so a failure here leaves the tip, the free list and
    // the ordering as they were.
    if (auto allocated = allocate_to(tip_ + segment_size_); !allocated) return make_unexpected(allocated.error());
    offset = tip_;
    tip_ += segment_size_;
    VASK_TRACE(kTarget, "advancing file tip from {} to {}", offset, tip_);
  }
  free_to_active(segment_at(index_of(offset)), lsn);
  ordering_.insert_or_assign(lsn, offset);
  (void)refresh_space();
  VASK_DEBUG(kTarget, "segment accountant returning offset: {} for lsn {} on deck: {}", offset, lsn, free_);
  // Reuse may put a newer lsn at a lower offset, but not the reverse: with segments of 100, lsn
  // 300 may lie at offset 100 but not at 400.
  if (static_cast<Lsn>(offset) > lsn) fatal(fmt::format("lsn {} should always be greater than or equal to lid {}", lsn, offset));
  return offset;
}

Result<void> SegmentAccountant::allocate_to(LogOffset end) {
  if (allocation_unsupported_ || allocated_end_ >= end) return {};
  // A pending truncation would free blocks allocated now.
  if (auto awaited = wait_truncations_from(tip_); !awaited) return make_unexpected(awaited.error());
  // Requests just the part not yet reserved: with allocated_end_ at 500 and tip_ at 300, an `end`
  // of 700 asks for 200 bytes at 500.
  const LogOffset from = std::max(allocated_end_, tip_);
  if (from >= end) return {};
  auto allocated = config_.file->allocate(from, end - from);
  if (!allocated) {
    if (allocated.error().kind() != IoErrorKind::Unsupported) return io_error(allocated.error());
    // Without reservations a full device fails the log's own writes instead.
    VASK_WARN(kTarget, "the file system cannot reserve space for the log: {}", allocated.error().display());
    allocation_unsupported_ = true;
    return {};
  }
  allocated_end_ = end;
  return {};
}

// Tries to keep kReserveSegments of space at hand, counting free segments first and reserving the
// rest past the tip. With a reserve of 400 bytes, segments of 100, one free segment and the tip at
// 1000, it calls allocate_to(1300). A failure shows up as space_low_ and not as an error; next
// ignores the result because its own segment is already secured. Where the file system cannot
// reserve space, the flag stays down.
bool SegmentAccountant::refresh_space() {
  const std::uint64_t reserve = kReserveSegments * segment_size_;
  const std::uint64_t free_bytes = free_.size() * segment_size_;
  const bool was_low = space_low_;
  Result<void> allocated;
  if (free_bytes < reserve) allocated = allocate_to(tip_ + (reserve - free_bytes));
  space_low_ = !allocated;
  if (space_low_ && !was_low) {
    VASK_WARN(kTarget, "the log's reserve of {} bytes cannot be allocated ({}); writes that add data are refused "
              "until space is freed", reserve, allocated.error().display());
  } else if (was_low && !space_low_) {
    VASK_INFO(kTarget, "the log's reserve is allocated again; writes are accepted");
  }
  return space_low_;
}

// Counts a new fragment in its segment, which must still carry the base lsn that the fragment's
// lsn belongs to. A free segment is given -1, so it fails the comparison and is reported with both
// values.
void SegmentAccountant::mark_link(PageId pid, const CacheInfo& cache_info) {
  VASK_TRACE(kTarget, "mark_link pid {} at cache info {}", pid, cache_info.debug());
  Segment& segment = segment_at(index_of(cache_info.pointer.offset));
  const Lsn expected = segment_base(cache_info.lsn);
  const Lsn actual = segment.is_free() ? -1 : segment.lsn();
  if (actual != expected) {
    fatal(fmt::format("segment somehow got reused by the time a link was marked on it. expected lsn: {} actual: {}",
                      expected, actual));
  }
  insert_pid(segment, pid, expected, cache_info.log_size);
}

// Drops a dead blob on behalf of the segment that holds the replacing fragment. While that segment
// is Active the replacement may not be stable, and a restart could still need the old value, so
// the removal waits until stabilize deactivates the segment.
Result<void> SegmentAccountant::remove_blob_on(std::size_t index, Lsn blob) {
  Segment& segment = segment_at(index);
  if (auto* active = std::get_if<Segment::Active>(&segment.state)) {
    active->deferred_rm_blob.insert(blob);
    return {};
  }
  if (segment.is_free()) fatal("remove_blob called on a Free Segment");
  VASK_TRACE(kTarget,
             "directly removing blob {} that was referred-to in a segment that has already been marked as Inactive "
             "or Draining.",
             blob);
  blob_io::remove_blob(blob, *config_);
  return {};
}

// Counts the page's new fragment first and then writes off the old ones. Each segment that loses
// bytes is checked at once, since this replacement may have been the last one it was waiting for.
Result<void> SegmentAccountant::mark_replace(PageId pid, Lsn lsn, const std::vector<CacheInfo>& old_cache_infos,
                                             const CacheInfo& new_cache_info) {
  mark_link(pid, new_cache_info);
  VASK_TRACE(kTarget, "mark_replace pid {} with lsn {}", pid, segment_base(lsn));
  const std::size_t new_index = index_of(new_cache_info.pointer.offset);
  std::map<std::size_t, std::uint64_t> totals;
  for (const CacheInfo& old : old_cache_infos) {
    // A blob whose fragment is replaced is dead, unless the new fragment points at the same blob (a
    // relocation that re-logs the pointer).
    const bool same_blob = new_cache_info.pointer.is_blob() && old.pointer.is_blob() &&
                           new_cache_info.pointer.blob_lsn == old.pointer.blob_lsn;
    if (old.pointer.is_blob() && !same_blob) {
      VASK_TRACE(kTarget, "queueing blob removal for {} in our own segment", old.pointer.debug());
      if (auto removed = remove_blob_on(new_index, old.pointer.blob_lsn); !removed) return removed;
    }
    // Sums the old sizes per segment so that remove_pid runs once for each: fragments of 40 and 60
    // bytes in segment 2 and 30 in segment 5 become 100 and 30. Separate calls would count the
    // page twice in segment 2.
    totals[index_of(old.pointer.offset)] += old.log_size;
  }
  const Lsn replacement_lsn = segment_base(lsn);
  for (const auto& [index, total] : totals) {
    VASK_TRACE(kTarget, "removing pid {} at lsn {} from segment {}", pid, replacement_lsn, index);
    remove_pid(segment_at(index), pid, replacement_lsn, total);
    if (auto checked = possibly_clean_or_free_segment(index, new_cache_info.lsn); !checked) return checked;
  }
  return {};
}

Result<void> SegmentAccountant::apply(const SegmentOp& op) {
  if (const auto* link = std::get_if<SegmentOp::Link>(&op.op)) {
    mark_link(link->pid, link->cache_info);
    return {};
  }
  const auto& replace = std::get<SegmentOp::Replace>(op.op);
  return mark_replace(replace.pid, replace.lsn, replace.old_cache_infos, replace.new_cache_info);
}

// Moves a segment as far as its counts allow: from Inactive to Draining when little of it is live,
// and from Draining to Free when its pages are all replaced, both in one call if possible. An
// Active segment is left to stabilize, and a Free one is a fatal error. `lsn` must not be older
// than the segment.
Result<void> SegmentAccountant::possibly_clean_or_free_segment(std::size_t index, Lsn lsn) {
  if (index >= segments_.size()) fatal("possibly_clean_or_free_segment of a segment past the end");
  const LogOffset offset = index * segment_size_;
  Segment& segment = segments_[index];
  if (auto* inactive = std::get_if<Segment::Inactive>(&segment.state)) {
    // Integer division sets the edge: in a segment of 1000 bytes, 510 live bytes give 51 and it
    // stays, while 509 give 50 and it drains.
    if (inactive->rss * 100 / segment_size_ >= 51) return {};
    VASK_TRACE(kTarget, "SA inserting {} into to_clean from possibly_clean_or_free_segment", offset);
    if (lsn < inactive->lsn) fatal("assertion failed: lsn >= inactive.lsn");
    VASK_TRACE(kTarget, "setting Segment with lsn {} to Draining", inactive->lsn);
    // Taken out before the assignment below, which destroys the Inactive state that `inactive`
    // points to.
    std::vector<PageId> pids = inactive->pids.remaining();
    segment.state = Segment::Draining{inactive->lsn, inactive->max_pids, inactive->replaced_pids,
                                      inactive->latest_replacement_lsn};
    cleaner_->add_pids(offset, std::move(pids));
  }
  if (segment.is_active()) return {};
  if (segment.is_free()) fatal("called lsn on Segment::Free");
  auto* draining = std::get_if<Segment::Draining>(&segment.state);
  // A segment that held no page passes straight away, with 0 of 0 replaced.
  if (draining == nullptr || draining->replaced_pids != draining->max_pids) return {};

  // These values are copied because the change to Free ends the life of the Draining state.
  const Lsn old_lsn = draining->lsn;
  const Lsn replacement_lsn = draining->latest_replacement_lsn;
  const bool held_pages = draining->max_pids != 0;
  if (lsn < old_lsn) fatal("assertion failed: lsn >= old_lsn");
  VASK_TRACE(kTarget, "setting Segment with lsn {} to Free", old_lsn);
  // The Free state alone does not make the space reusable; the offset must also enter free_
  // through free_segment. If that is put off below, the ordering_ entry stays, so that stabilize
  // can find the offset by this old lsn.
  segment.state = Segment::Free{old_lsn};
  // A segment that never held a page (only cancelled messages or batch manifests) names no replacement,
  // and a replacement whose segment has been freed since was deactivated before: either way nothing is
  // left to wait for.
  const auto holder = ordering_.find(replacement_lsn);
  if (!held_pages || holder == ordering_.end()) return free_segment(offset);
  Segment& replacement = segment_at(index_of(holder->second));
  if (auto* active = std::get_if<Segment::Active>(&replacement.state)) {
    VASK_TRACE(kTarget, "deferring free of segment {} in possibly_clean_or_free_segment", offset);
    // Until the replacement's segment is stable, a restart may find just the old copy, so this
    // space must not be overwritten yet. stabilize frees it when it deactivates that segment.
    active->can_free_upon_deactivation.insert(old_lsn);
    return {};
  }
  if (replacement_lsn > max_stabilized_lsn_) fatal("assertion failed: replacement_lsn <= self.max_stabilized_lsn");
  return free_segment(offset);
}

Result<void> SegmentAccountant::stabilize(Lsn stable_lsn) {
  const auto size = static_cast<Lsn>(segment_size_);
  // Gives the last segment that is stable to its end. With segments of 100, a stable lsn of 350
  // gives (3 - 1) * 100 = 200: the segment at 200 is complete, while the one at 300 is still being
  // filled.
  const Lsn normalized = (stable_lsn / size - 1) * size;
  VASK_TRACE(kTarget, "stabilize({}), normalized: {}, last: {}", stable_lsn, normalized, max_stabilized_lsn_);
  if (max_stabilized_lsn_ >= normalized) return {};
  std::vector<Lsn> lsns;
  // The lsns are collected first because freeing segments in the loop below erases entries from
  // ordering_.
  for (auto it = ordering_.upper_bound(max_stabilized_lsn_); it != ordering_.end() && it->first <= normalized; ++it) {
    lsns.push_back(it->first);
  }
  // Raised before the loop because possibly_clean_or_free_segment checks replacement lsns against
  // it.
  max_stabilized_lsn_ = normalized;

  for (const Lsn lsn : lsns) {
    const auto found = ordering_.find(lsn);
    if (found == ordering_.end()) fatal("no entry found for key");
    const LogOffset offset = found->second;
    const std::size_t index = index_of(offset);
    Segment& segment = segment_at(index);
    VASK_TRACE(kTarget, "deactivating segment with lid {} lsn {}: {}", offset, lsn, segment.debug());
    if (auto* active = std::get_if<Segment::Active>(&segment.state)) {
      if (lsn < active->lsn) fatal("assertion failed: lsn >= active.lsn");
      VASK_TRACE(kTarget, "setting Segment with lsn {} to Inactive", active->lsn);
      for (const Lsn blob : active->deferred_rm_blob) {
        VASK_TRACE(kTarget, "removing blob {} while transitioning segment lsn {} to Inactive", blob, active->lsn);
        blob_io::remove_blob(blob, *config_);
      }
      if (active->rss < active->deferred_replaced_rss) fatal("segment rss went below zero");
      // Both lists must be sorted for the set_difference below and free of duplicates for the
      // counts. Pages 7, 7 and 9 with 9 deferred as replaced give max_pids 2, replaced_pids 1 and
      // a live list of just 7.
      sort_unique(active->pids);
      sort_unique(active->deferred_replaced_pids);
      Segment::Inactive inactive;
      inactive.lsn = active->lsn;
      inactive.rss = active->rss - active->deferred_replaced_rss;
      inactive.max_pids = active->pids.size();
      inactive.replaced_pids = active->deferred_replaced_pids.size();
      inactive.latest_replacement_lsn = active->latest_replacement_lsn;
      std::vector<PageId> live;
      live.reserve(active->pids.size());
      std::set_difference(active->pids.begin(), active->pids.end(), active->deferred_replaced_pids.begin(),
                          active->deferred_replaced_pids.end(), std::back_inserter(live));
      inactive.pids = LivePids(std::move(live));
      // Moved out before the Active state is overwritten. These segments are already in the Free
      // state and were waiting for this one to become stable.
      const std::unordered_set<Lsn> to_free = std::move(active->can_free_upon_deactivation);
      segment.state = std::move(inactive);
      for (const Lsn waiting : to_free) {
        const auto other = ordering_.find(waiting);
        if (other == ordering_.end()) fatal("no entry found for key");
        if (other->second == offset) fatal("assertion failed: a segment waited for its own deactivation");
        if (auto freed = free_segment(other->second); !freed) return freed;
      }
    }
    if (auto checked = possibly_clean_or_free_segment(index, lsn); !checked) return checked;

    std::size_t free_count = 0;
    std::size_t inactive_count = 0;
    std::optional<std::size_t> last_inactive;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
      if (segments_[i].is_free()) ++free_count;
      if (segments_[i].is_inactive()) {
        ++inactive_count;
        last_inactive = i;
      }
    }
    // With plenty of free space, the inactive segment furthest into the file is drained however
    // full it is, so that the file's end can later be cut off. With 6 inactive segments, 7 free
    // ones give 700 / 14 = 50 and start this, while 6 give 600 / 13 = 46 and do not.
    if (inactive_count >= 6 && free_count * 100 / (free_count + inactive_count + 1) >= 50) {
      auto& tail = std::get<Segment::Inactive>(segments_[*last_inactive].state);
      if (lsn < tail.lsn) fatal("assertion failed: lsn >= inactive.lsn");
      std::vector<PageId> pids = tail.pids.remaining();
      segments_[*last_inactive].state =
          Segment::Draining{tail.lsn, tail.max_pids, tail.replaced_pids, tail.latest_replacement_lsn};
      cleaner_->add_pids(*last_inactive * segment_size_, std::move(pids));
    }
  }
  return {};
}

// Makes the offset of a segment already in the Free state available to next. Any leftover cleaner
// entry goes first, so that no stale pages are handed out for space that may soon hold other data.
Result<void> SegmentAccountant::free_segment(LogOffset offset) {
  VASK_DEBUG(kTarget, "freeing segment {}", offset);
  cleaner_->remove(offset);
  Segment& segment = segment_at(index_of(offset));
  if (offset >= tip_) {
    fatal(fmt::format("freed a segment at {} above our current file tip {}, please report this bug!", offset, tip_));
  }
  if (!segment.is_free()) fatal("assertion failed: self.segments[idx].is_free()");
  if (!free_.insert(offset).second) fatal("double-free of a segment occurred");
  if (const auto previous = std::get<Segment::Free>(segment.state).previous_lsn) {
    VASK_TRACE(kTarget, "removing segment {} with lsn {} from ordering", offset, *previous);
    ordering_.erase(*previous);
  }

  // Cuts free segments off the end of the file but keeps at least one for reuse. With segments of
  // 100, the tip at 500 and 100, 300 and 400 free, the tip drops to 400 and then to 300, and 100
  // stays in the list.
  while (tip_ != 0 && free_.size() >= 2 && free_.contains(tip_ - segment_size_)) {
    const LogOffset length = tip_ - segment_size_;
    free_.erase(length);
    VASK_TRACE(kTarget, "asynchronously truncating file to length {}", length);
    tip_ = length;
    // Blocks past the new length are given back, so they must be reserved again before the tip
    // grows over them.
    allocated_end_ = std::min(allocated_end_, length);
    // Truncations run on the pool and may finish in any order: each only shrinks the file, one at a
    // time, so a later, shorter length is never undone by an earlier, longer one.
    auto job = threadpool::spawn([config = config_, length, order = truncation_order_]() -> Result<void> {
      VASK_DEBUG(kTarget, "truncating file to length {}", length);
      std::lock_guard lock(*order);
      auto metadata = config.file->metadata();
      if (!metadata) return make_unexpected(Error::io(metadata.error()));
      // Reached when a shorter truncation ran first: after a cut to 300, the job for 400 finds 300
      // bytes and leaves the file alone, where set_len would have extended it.
      if (metadata->size <= length) return {};
      if (auto cut = config.file->set_len(length); !cut) return make_unexpected(Error::io(cut.error()));
      if (auto synced = config.file->sync_all(); !synced) return make_unexpected(Error::io(synced.error()));
      return {};
    });
    if (!job) return make_unexpected(job.error());
    if (!truncations_.emplace(length, std::move(*job)).second) {
      fatal(fmt::format("somehow segment {} was truncated before the previous truncation completed", length));
    }
  }
  return {};
}

}  // namespace vask::pagecache
