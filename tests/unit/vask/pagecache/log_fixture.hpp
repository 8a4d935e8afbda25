// Test fixtures over the log: opening a database directory as the page cache does (settings, snapshot
// recovery, log start), and `Pages`, a minimal page table whose pages each hold one whole value (an
// IVec). A write follows the page cache's protocol: reserve, then publish only if the page is unchanged
// (else cancel and retry), tell the segment accountant, complete. `clean_step` relocates one page out of
// a draining segment, so segments are freed and reused as in a running database. "Unchanged" means no
// publish at all since the write looked, relocations included: the page cache compares the page's
// identity, not its timestamp, which a relocation keeps. A write that compared timestamps could publish
// its older reservation over a relocation logged after it, and the page's newest fragment would then
// lie before the one it replaces.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vask/config.hpp"
#include "vask/ebr.hpp"
#include "vask/pagecache/logger.hpp"
#include "vask/pagecache/snapshot.hpp"

namespace vask::testing {

using pagecache::CacheInfo;
using pagecache::Lsn;
using pagecache::PageId;

struct OpenLog {
  pagecache::Snapshot snapshot;
  std::optional<pagecache::Log> log;
  std::weak_ptr<pagecache::IoBufs> iobufs;

  // Drops the log and waits (bounded) until no write task holds the data file any more.
  void close() {
    log.reset();
    for (int i = 0; i < 2000 && !iobufs.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ebr::barrier();
  }
};

inline Result<OpenLog> open_log(const Config& config) {
  auto running = config.open_running();
  if (!running) return make_unexpected(running.error());
  auto snapshot = pagecache::read_snapshot_or_default(*running);
  if (!snapshot) return make_unexpected(snapshot.error());
  auto log = pagecache::Log::start(*running, *snapshot);
  if (!log) return make_unexpected(log.error());
  OpenLog open{std::move(*snapshot), std::nullopt, {}};
  open.iobufs = log->shared_iobufs();
  open.log.emplace(std::move(*log));
  return open;
}

inline IVec value_of(std::uint64_t pid, std::uint64_t seq, std::size_t size) {
  std::vector<std::uint8_t> bytes(std::max<std::size_t>(size, 16), static_cast<std::uint8_t>(seq * 31 + pid));
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(pid >> (8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
  }
  return IVec(bytes);
}

inline std::uint64_t seq_of(const IVec& value) {
  std::uint64_t seq = 0;
  for (int i = 0; i < 8; ++i) seq |= static_cast<std::uint64_t>(value.bytes()[8 + i]) << (8 * i);
  return seq;
}

// Reads the IVec a fragment holds.
inline Result<IVec> read_value(pagecache::Log& log, PageId pid, Lsn lsn, pagecache::DiskPtr pointer) {
  auto read = log.read(pid, lsn, pointer);
  if (!read) return make_unexpected(read.error());
  std::vector<std::uint8_t> payload;
  if (read->is<pagecache::LogRead::Inline>()) {
    payload = read->as<pagecache::LogRead::Inline>().payload;
  } else if (read->is<pagecache::LogRead::Blob>()) {
    payload = read->as<pagecache::LogRead::Blob>().payload;
  } else {
    return make_unexpected(Error::corruption(pointer));
  }
  serialization::Input in(payload);
  return serialization::Codec<IVec>::read(in);
}

class Pages {
 public:
  Pages(pagecache::Log& log, std::size_t count) : log_(log), pages_(count) {}

  // Replaces the page's value; `outcome` decides whether the reservation is completed, aborted or
  // dropped. Returns the lsn when the value was published.
  enum class Outcome { Complete, Abort, Drop };
  Result<std::optional<Lsn>> write(PageId pid, const IVec& value, Outcome outcome = Outcome::Complete) {
    Page& page = pages_[pid];
    while (true) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(page.mutex);
        seen = page.publishes;
      }
      const ebr::Guard guard;
      auto reservation = log_.reserve(pagecache::LogKind::Replace, pid, value, guard);
      if (!reservation) return make_unexpected(reservation.error());
      if (outcome == Outcome::Abort) {
        if (auto aborted = std::move(*reservation).abort(); !aborted) return make_unexpected(aborted.error());
        return std::optional<Lsn>();
      }
      if (outcome == Outcome::Drop) return std::optional<Lsn>();
      std::lock_guard lock(page.mutex);
      if (page.publishes != seen) {
        if (auto aborted = std::move(*reservation).abort(); !aborted) return make_unexpected(aborted.error());
        continue;
      }
      auto published = publish(pid, page, std::move(*reservation), value, page.ts + 1);
      if (!published) return make_unexpected(published.error());
      return std::optional<Lsn>(*published);
    }
  }

  // Moves one page out of a draining segment; false when the cleaner had nothing.
  Result<bool> clean_step() {
    const auto next = log_.iobufs().segment_cleaner()->pop();
    if (!next) return false;
    const auto [pid, offset] = *next;
    if (pid >= pages_.size()) return true;
    Page& page = pages_[pid];
    const std::size_t segment_size = log_.config()->segment_size;
    std::lock_guard lock(page.mutex);
    if (page.infos.empty() || page.infos.front().pointer.offset / segment_size != offset / segment_size) return true;
    const ebr::Guard guard;
    const CacheInfo& current = page.infos.front();
    auto reservation = current.pointer.is_blob()
                           ? log_.rewrite_blob_pointer(pid, current.pointer.blob_lsn, guard)
                           : log_.reserve(pagecache::LogKind::Replace, pid, *page.value, guard);
    if (!reservation) return make_unexpected(reservation.error());
    auto published = publish(pid, page, std::move(*reservation), *page.value, page.ts);
    if (!published) return make_unexpected(published.error());
    relocations_.fetch_add(1);
    return true;
  }

  // The published value and fragment of a page.
  std::optional<std::pair<IVec, CacheInfo>> current(PageId pid) {
    std::lock_guard lock(pages_[pid].mutex);
    if (!pages_[pid].value) return std::nullopt;
    return std::pair(*pages_[pid].value, pages_[pid].infos.front());
  }

  std::size_t size() const { return pages_.size(); }
  std::uint64_t relocations() const { return relocations_.load(); }

 private:
  struct Page {
    std::mutex mutex;
    std::uint64_t ts = 0;
    // Every publish, relocations included: what a write checks before it publishes.
    std::uint64_t publishes = 0;
    std::vector<CacheInfo> infos;
    std::optional<IVec> value;
  };

  Result<Lsn> publish(PageId pid, Page& page, pagecache::Reservation reservation, const IVec& value,
                      std::uint64_t ts) {
    const CacheInfo info{ts, reservation.lsn(), reservation.pointer(), reservation.log_size()};
    for (const CacheInfo& replaced : page.infos) {
      if (replaced.lsn < info.lsn) continue;
      ADD_FAILURE() << "pid " << pid << " would publish lsn " << info.lsn << " over lsn " << replaced.lsn;
      return make_unexpected(Error::reportable_bug("a page's new fragment was logged before the one it replaces"));
    }
    if (auto marked = log_.iobufs().sa_mark_replace(pid, info.lsn, page.infos, info); !marked) {
      return make_unexpected(marked.error());
    }
    page.infos = {info};
    page.value = value;
    page.ts = ts;
    ++page.publishes;
    auto completed = std::move(reservation).complete();
    if (!completed) return make_unexpected(completed.error());
    return info.lsn;
  }

  pagecache::Log& log_;
  std::vector<Page> pages_;
  std::atomic<std::uint64_t> relocations_{0};
};

}  // namespace vask::testing
