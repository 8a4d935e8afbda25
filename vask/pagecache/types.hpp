// Positions and identifiers shared by every part of the log and the page cache. Plain values.
#pragma once

#include <cstdint>

namespace vask::pagecache {

// Byte position in the log file "db".
using LogOffset = std::uint64_t;
// Log sequence number: a byte count in the logical history of the log.
using Lsn = std::int64_t;
// The lsn of the data it names divided by the segment size.
using SegmentNumber = std::uint64_t;
using PageId = std::uint64_t;

inline constexpr PageId META_PAGE_ID = 0;
inline constexpr PageId COUNTER_PAGE_ID = 1;
// Pseudo page id (2^64 - 667) under which batch manifests are reserved.
inline constexpr PageId BATCH_MANIFEST_PAGE_ID = 18446744073709550949ULL;
// The pid field of every Cap message.
inline constexpr PageId CAP_PID = 18446744073709551615ULL;
// The page table holds ids below 2^PAGE_ID_BITS.
inline constexpr unsigned PAGE_ID_BITS = 37;
inline constexpr PageId PAGE_ID_LIMIT = PageId{1} << PAGE_ID_BITS;

}  // namespace vask::pagecache
