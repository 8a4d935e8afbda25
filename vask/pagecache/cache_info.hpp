// `CacheInfo`, one stored fragment of a page: the page's version stamp when the fragment was written, the
// message's lsn, where it lies, and the bytes its slot takes in the log. Plain value.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "vask/pagecache/disk_pointer.hpp"
#include "vask/pagecache/types.hpp"

namespace vask::pagecache {

struct CacheInfo {
  std::uint64_t ts = 0;
  Lsn lsn = 0;
  DiskPtr pointer;
  std::uint64_t log_size = 0;

  friend bool operator==(const CacheInfo&, const CacheInfo&) = default;

  std::string debug() const {
    return fmt::format("CacheInfo {{ ts: {}, lsn: {}, pointer: {}, log_size: {} }}", ts, lsn, pointer.debug(), log_size);
  }
};

}  // namespace vask::pagecache
