// The archived byte layout of RootItem, shared by the writer, the validating reader and the direct field
// reads. All integers are little-endian; positions count from the archive's first byte, which is treated
// as aligned to 16; bytes that no rule sets are zero.
//
// Root (76 bytes, alignment 4), the last 76 bytes of the archive:
//   0 expiration_time present (0/1)   4 u32 expiration_time
//   8 schema present (0/1)           12 archived string schema
//  20 archived string value
//  28 pointers present (0/1)         32 archived hash table pointers
//  44 depending_keys present (0/1)   48 archived hash table depending_keys
//  60 timestamps present (0/1)       64 archived hash table timestamps
//
// Archived string (8 bytes): texts of up to 8 bytes inline, padded with 0xFF; longer texts out of line as
// a u32 length code ((len & 0x3F) | 0x80 | (len >> 6) << 8) and an i32 offset from the string's own first
// byte to the text. A first byte 0x80..0xBF marks the out-of-line form.
//
// Archived hash table (12 bytes): i32 offset from the header to the first control byte, u32 entry count
// n, u32 capacity c. Empty: offset 1, n 0, c 0. Otherwise C = P + 15 control bytes (P = c rounded up to a
// multiple of 16) follow the c entry slots; slot i ends i * entry size bytes before the control bytes.
// Control byte i is 0xFF for an empty slot, else hash >> 57; byte c + i mirrors byte i.
//
// Out-of-line data always precedes what refers to it, sibling fields in field order, table entries'
// data slot by slot from slot 0, then the slots from c - 1 down to 0, then the control bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kestrova_external_utils/keys/key.hpp"

namespace kestrova::root_item::archive_format {

static_assert(std::endian::native == std::endian::little, "the archive is read and written in place");

inline constexpr std::size_t kRootSize = 76;
inline constexpr std::size_t kRootAlignment = 4;

inline constexpr std::size_t kExpirationPresent = 0;
inline constexpr std::size_t kExpiration = 4;
inline constexpr std::size_t kSchemaPresent = 8;
inline constexpr std::size_t kSchema = 12;
inline constexpr std::size_t kValue = 20;
inline constexpr std::size_t kPointersPresent = 28;
inline constexpr std::size_t kPointers = 32;
inline constexpr std::size_t kDependingKeysPresent = 44;
inline constexpr std::size_t kDependingKeys = 48;
inline constexpr std::size_t kTimestampsPresent = 60;
inline constexpr std::size_t kTimestamps = 64;

inline constexpr std::size_t kStringSize = 8;
inline constexpr std::size_t kInlineMax = 8;
inline constexpr std::size_t kMaxStringLength = (std::size_t{1} << 30) - 1;
inline constexpr std::uint8_t kFill = 0xFF;
inline constexpr std::uint8_t kOutOfLineFirst = 0x80;
inline constexpr std::uint8_t kOutOfLineLast = 0xBF;

inline constexpr std::size_t kTableHeaderSize = 12;
inline constexpr std::size_t kGroupWidth = 16;
inline constexpr std::uint8_t kEmptyControl = 0xFF;

struct EntryShape {
  std::size_t size;
  std::size_t alignment;
};

// pointers: 0 field name, 16 keyspace name, 32 u128 key.
inline constexpr EntryShape kPointerEntry{48, 16};
inline constexpr std::size_t kPointerKeyspace = 16;
inline constexpr std::size_t kPointerKey = 32;
// depending_keys: 0 keyspace name, 8 key-set table (its offset counted from entry byte 8).
inline constexpr EntryShape kDependingEntry{20, 4};
inline constexpr std::size_t kDependingSet = 8;
// key set inside depending_keys: 0 u128 key.
inline constexpr EntryShape kKeySetEntry{16, 16};
// timestamps: 0 field name, 8 i64 instant.
inline constexpr EntryShape kTimestampEntry{16, 8};
inline constexpr std::size_t kTimestampInstant = 8;

inline std::uint32_t length_code(std::size_t length) {
  return static_cast<std::uint32_t>((length & 0x3F) | 0x80 | ((length >> 6) << 8));
}
inline std::size_t length_from_code(std::uint32_t code) { return (code & 0x3F) | (std::size_t{code >> 8} << 6); }

// ---- hashing: h = (rotl(h, 5) ^ word) * K per word, starting from 0 ------------------------------------

inline constexpr std::uint64_t kHashMultiplier = 0x517CC1B727220A95ULL;

inline std::uint64_t hash_step(std::uint64_t h, std::uint64_t word) {
  return (std::rotl(h, 5) ^ word) * kHashMultiplier;
}

inline std::uint64_t hash_text(std::string_view text) {
  std::uint64_t h = 0;
  const char* p = text.data();
  std::size_t left = text.size();
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = hash_step(h, word);
  }
  if (left >= 4) {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    h = hash_step(h, word);
    p += 4;
    left -= 4;
  }
  if (left >= 2) {
    std::uint16_t word;
    std::memcpy(&word, p, 2);
    h = hash_step(h, word);
    p += 2;
    left -= 2;
  }
  if (left >= 1) h = hash_step(h, static_cast<std::uint8_t>(*p));
  return hash_step(h, 0xFF);
}

inline std::uint64_t hash_key(Key key) {
  return hash_step(hash_step(0, static_cast<std::uint64_t>(key)), static_cast<std::uint64_t>(key >> 64));
}

inline std::uint8_t control_byte(std::uint64_t hash) { return static_cast<std::uint8_t>(hash >> 57); }

// ---- table geometry and probing -------------------------------------------------------------------------

struct TableGeometry {
  std::uint64_t capacity = 0;        // c
  std::uint64_t probe_capacity = 0;  // P: c rounded up to a multiple of 16
  std::uint64_t control_count = 0;   // C = P + 15
  std::uint64_t mask = 0;            // one less than the smallest power of two above P + 14
};

inline std::uint64_t capacity_for(std::uint64_t entries) {
  const std::uint64_t by_load = entries * 8 / 7;
  return by_load > entries + 1 ? by_load : entries + 1;
}

inline TableGeometry geometry_for(std::uint64_t capacity) {
  TableGeometry g;
  g.capacity = capacity;
  g.probe_capacity = (capacity + kGroupWidth - 1) / kGroupWidth * kGroupWidth;
  g.control_count = g.probe_capacity + kGroupWidth - 1;
  g.mask = std::bit_ceil(g.probe_capacity + kGroupWidth - 1) - 1;
  return g;
}

// Walks the group positions of a hash: p0 = h mod c, then strides of 16, 32, 48, ... masked by M, passing
// over positions at or above P. After (M + 1) / 16 steps every position has come round, so the walk stops
// there; a well-formed table always ends it earlier.
class ProbeSequence {
 public:
  ProbeSequence(std::uint64_t hash, const TableGeometry& g)
      : g_(g), position_(hash % g.capacity), steps_left_((g.mask + 1) / kGroupWidth) {}

  std::uint64_t position() const { return position_; }

  // Moves to the next position below P; false once the walk is exhausted.
  bool next() {
    while (--steps_left_ > 0) {
      stride_ += kGroupWidth;
      position_ = (position_ + stride_) & g_.mask;
      if (position_ < g_.probe_capacity) return true;
    }
    return false;
  }

 private:
  TableGeometry g_;
  std::uint64_t position_;
  std::uint64_t stride_ = 0;
  std::uint64_t steps_left_;
};

// ---- little-endian field access -------------------------------------------------------------------------

template <typename T>
T load(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <typename T>
void store(std::uint8_t* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

}  // namespace kestrova::root_item::archive_format
