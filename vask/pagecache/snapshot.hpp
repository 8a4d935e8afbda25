// Recovery snapshots: where every page's fragments lie in the log up to a log position, and where the log
// continues. Opening a database reads the newest snapshot file ("snap." + the stable lsn as 16 uppercase
// hexadecimal digits), replays the log written after it, writes the advanced snapshot back and removes
// what lies beyond the valid log (the rest of the last segment, torn segments, orphan blobs).
// File content: the encoding (zstd-compressed when compression is on), its uncompressed length (8 bytes
// little-endian) and the CRC-32 of the stored data (4 bytes little-endian). Encoding: the optional stable
// lsn (8 bytes), the optional active segment (varint), then one page state per page id until the end.
// `read_snapshot_or_default` runs once, on the opening thread, before the database is shared.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vask/config.hpp"
#include "vask/error.hpp"
#include "vask/pagecache/disk_pointer.hpp"
#include "vask/serialization.hpp"

namespace vask::pagecache {

// The log size counted for the fragment of a freed page.
inline constexpr std::uint64_t FREE_FRAGMENT_SIZE = 32;

// One logged message of a page: its lsn, where it lies and the log bytes it takes.
struct Fragment {
  Lsn lsn = 0;
  DiskPtr pointer;
  std::uint64_t size = 0;

  friend bool operator==(const Fragment&, const Fragment&) = default;
  std::string debug() const;
};

struct PageState {
  // The last whole version and the deltas logged on top of it since, oldest first.
  struct Present {
    Fragment base;
    std::vector<Fragment> frags;
    friend bool operator==(const Present&, const Present&) = default;
  };
  // Freed by the message at that lsn. A page id the log never named below the highest one it named is
  // stored as Free at lsn -1, Inline(0): a free page without a message.
  struct Free {
    Lsn lsn = -1;
    DiskPtr pointer;
    friend bool operator==(const Free&, const Free&) = default;
  };
  struct Uninitialized {
    friend bool operator==(const Uninitialized&, const Uninitialized&) = default;
  };

  // At most 254 deltas on a present page.
  static constexpr std::size_t kMaxFrags = 254;

  std::uint64_t serialized_size() const;
  void serialize_into(serialization::Output& out) const;
  static Result<PageState> deserialize(serialization::Input& in);
  std::string debug() const;

  bool is_present() const { return std::holds_alternative<Present>(value); }
  // Free at lsn -1: a gap, not a page freed by a message.
  bool is_gap() const { return std::holds_alternative<Free>(value) && std::get<Free>(value).lsn < 0; }

  friend bool operator==(const PageState&, const PageState&) = default;

  std::variant<Present, Free, Uninitialized> value;
};

struct Snapshot {
  // Every message below it is reflected in `pt`; absent for an empty database.
  std::optional<Lsn> stable_lsn;
  // The segment in which the log continues at `stable_lsn`, when it continues inside a partly filled one.
  std::optional<LogOffset> active_segment;
  // Indexed by page id. A deque, so that opening a database can hand the states over to its page table
  // from the front and free them as it goes instead of holding both whole.
  std::deque<PageState> pt;

  // Where the log continues: (offset, lsn).
  std::pair<std::optional<LogOffset>, std::optional<Lsn>> recovered_coords(std::size_t segment_size) const;

  std::uint64_t serialized_size() const;
  void serialize_into(serialization::Output& out) const;
  static Result<Snapshot> deserialize(serialization::Input& in);
  std::string debug() const;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// "snap." followed by the lsn as 16 uppercase hexadecimal digits (two's complement when negative).
std::string snapshot_file_name(Lsn stable_lsn);

// Appends the encoding of one page state to `piece`. A snapshot of the running page table is encoded in
// pieces, each the states of a run of page ids in order, so that the runs can be encoded side by side
// and no second copy of the fragments is ever made.
void append_page_state(const PageState& state, std::vector<std::uint8_t>& piece);

// The encoding of a snapshot whose page states are the pieces' in order.
std::vector<std::uint8_t> encode_snapshot(Lsn stable_lsn, std::optional<LogOffset> active_segment,
                                          std::span<const std::vector<std::uint8_t>> pieces);

// Stores an encoded snapshot and then removes every other snapshot file. Crash-safe: the older files go
// only once the new one is durable under its name, so a crash at any point leaves one to open from.
// False, writing nothing, when the database's directory is gone.
Result<bool> persist_snapshot(const RunningConfig& config, Lsn stable_lsn, std::vector<std::uint8_t> encoded);

// Loads the newest snapshot, replays the log after it, persists the advanced snapshot and cleans up
// behind the end of the log. An I/O failure while reading the log fails the open before anything is
// written; only damaged bytes end the replay.
Result<Snapshot> read_snapshot_or_default(const RunningConfig& config);

}  // namespace vask::pagecache
