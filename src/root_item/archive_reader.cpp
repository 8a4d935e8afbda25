// Validates RootItem archives and rebuilds records from them. Every read is bounds-checked, every loop is
// bounded by the archive's size, and pieces must appear in the order the writer emits them without
// overlapping: a free range, first the whole space before the root, is narrowed by every string and table
// that claims bytes, and the pieces a table refers to must lie before the table itself.
#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "src/root_item/archive.hpp"
#include "src/root_item/archive_format.hpp"

namespace kestrova::root_item::archive {
namespace {

using namespace archive_format;

// A half-open span of archive positions: `begin` belongs to it, `end` does not. Claims move
// `begin` up and leave `end` alone, so the range only shrinks.
struct Range {
  std::size_t begin;
  std::size_t end;
};

using Failure = std::unexpected<std::string>;

// The lead byte fixes the sequence length and, for some values, narrows the range of the second
// byte. E2 82 AC passes as one three-byte character; E0 80 80 fails because its second byte is
// below A0. Empty text is valid.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Stored values are mostly ASCII: eight such bytes are passed at once.
    if (n - i >= sizeof(std::uint64_t)) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      // The mask picks the top bit of each byte, which ASCII leaves clear. If one is set, the code
      // below passes a single character and the loop then tries eight bytes again.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 could only start overlong forms and 80..BF are continuation bytes, so none of them
    // is accepted as a lead byte.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // Has to precede the reads below: a text ending in E2 82 has two bytes left where three are
    // needed, and is refused instead of being read past its end.
    if (n - i < length) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

// Holds only a view, so the bytes must outlive the reader; the record it returns owns copies of
// its strings and does not depend on them. The helper at() checks nothing, so its callers must
// first know that the position lies inside the archive.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Reads the fields in the order the writer emits their data, because each claim moves the free
  // range forward: with value read before schema, a good archive would fail as misordered. The
  // first failure ends the read, and no partly filled record is returned.
  std::expected<RootItem, std::string> read() {
    if (bytes_.size() < kRootSize) {
      return Failure(fmt::format("archive of {} bytes is shorter than its {}-byte root", bytes_.size(), kRootSize));
    }
    // An archive of 100 bytes has its root at 24, a multiple of 4; one of 101 bytes would have it
    // at 25 and is refused.
    const std::size_t root = bytes_.size() - kRootSize;
    if (root % kRootAlignment != 0) {
      return Failure(fmt::format("root position {} is not a multiple of {}", root, kRootAlignment));
    }
    // The end stays at the root throughout, so no string or table can claim root bytes.
    Range free{0, root};
    RootItem item;

    // A failed result means a flag other than 0 or 1, while false means an absent field, whose
    // remaining root bytes are then not looked at.
    auto present = [&](std::size_t offset, std::string_view field) -> std::expected<bool, std::string> {
      const std::uint8_t flag = bytes_[root + offset];
      if (flag > 1) return Failure(fmt::format("presence byte of {} is {}", field, flag));
      return flag == 1;
    };

    auto expiration = present(kExpirationPresent, "expiration_time");
    if (!expiration) return Failure(expiration.error());
    if (*expiration) item.expiration_time = load<std::uint32_t>(at(root + kExpiration));

    auto schema = present(kSchemaPresent, "schema");
    if (!schema) return Failure(schema.error());
    if (*schema) {
      auto text = read_string(root + kSchema, free);
      if (!text) return Failure("schema: " + text.error());
      item.schema = std::move(*text);
    }

    auto value = read_string(root + kValue, free);
    if (!value) return Failure("value: " + value.error());
    item.value = std::move(*value);

    auto pointers = present(kPointersPresent, "pointers");
    if (!pointers) return Failure(pointers.error());
    if (*pointers) {
      PointerMap map;
      auto ok = read_table(root + kPointers, free, kPointerEntry, [&](std::size_t entry, Range& pieces) {
        auto field = read_string(entry, pieces);
        if (!field) return std::expected<void, std::string>(Failure(field.error()));
        auto keyspace = read_string(entry + kPointerKeyspace, pieces);
        if (!keyspace) return std::expected<void, std::string>(Failure(keyspace.error()));
        // The key lies in the slot itself, so only the two names claim bytes from `pieces`, field
        // name first.
        map.insert_or_assign(std::move(*field), std::pair{std::move(*keyspace), load<Key>(at(entry + kPointerKey))});
        return std::expected<void, std::string>{};
      });
      if (!ok) return Failure("pointers: " + ok.error());
      item.pointers = std::move(map);
    }

    auto depending = present(kDependingKeysPresent, "depending_keys");
    if (!depending) return Failure(depending.error());
    if (*depending) {
      DependingKeysMap map;
      auto ok = read_table(root + kDependingKeys, free, kDependingEntry, [&](std::size_t entry, Range& pieces) {
        auto keyspace = read_string(entry, pieces);
        if (!keyspace) return std::expected<void, std::string>(Failure(keyspace.error()));
        std::set<Key> keys;
        // The inner table's header sits inside the entry, but its slots and control bytes are
        // claimed from the same `pieces` as the keyspace name, after it. Keys have nothing out of
        // line, so the inner callback ignores its range.
        auto set_ok = read_table(entry + kDependingSet, pieces, kKeySetEntry, [&](std::size_t key_entry, Range&) {
          keys.insert(load<Key>(at(key_entry)));
          return std::expected<void, std::string>{};
        });
        if (!set_ok) return std::expected<void, std::string>(Failure("key set: " + set_ok.error()));
        map.insert_or_assign(std::move(*keyspace), std::move(keys));
        return std::expected<void, std::string>{};
      });
      if (!ok) return Failure("depending_keys: " + ok.error());
      item.depending_keys = std::move(map);
    }

    auto timestamps = present(kTimestampsPresent, "timestamps");
    if (!timestamps) return Failure(timestamps.error());
    if (*timestamps) {
      TimestampMap map;
      auto ok = read_table(root + kTimestamps, free, kTimestampEntry, [&](std::size_t entry, Range& pieces) {
        auto field = read_string(entry, pieces);
        if (!field) return std::expected<void, std::string>(Failure(field.error()));
        map.insert_or_assign(std::move(*field), load<std::int64_t>(at(entry + kTimestampInstant)));
        return std::expected<void, std::string>{};
      });
      if (!ok) return Failure("timestamps: " + ok.error());
      item.timestamps = std::move(map);
    }
    return item;
  }

 private:
  const std::uint8_t* at(std::size_t position) const { return bytes_.data() + position; }

  // Claims [begin, end) from `free`: it must lie inside, and the free range then starts after it.
  std::expected<void, std::string> claim(Range& free, std::size_t begin, std::size_t end) const {
    // Gaps are allowed, overlaps are not: claiming 40..60 from 0..200 leaves 60..200, and a later
    // claim starting at 50 fails.
    if (begin < free.begin || end > free.end) {
      return Failure(fmt::format("bytes {}..{} lie outside the free range {}..{} (misordered or overlapping)",
                                 begin, end, free.begin, free.end));
    }
    free.begin = end;
    return {};
  }

  // The string whose 8 bytes start at `position` (already known to lie inside the archive).
  std::expected<std::string, std::string> read_string(std::size_t position, Range& free) const {
    const std::uint8_t* s = at(position);
    // Valid UTF-8 never starts with a byte in this range, so the marker cannot be confused with
    // inline text.
    if (s[0] >= kOutOfLineFirst && s[0] <= kOutOfLineLast) {
      // Length 100 is stored as the code 0x1A4: the low six bits give 36, the bits from 8 up give
      // 1, and 36 + 1 * 64 is 100.
      const std::size_t length = length_from_code(load<std::uint32_t>(s));
      if (length <= kInlineMax) return Failure(fmt::format("out-of-line string with length {}", length));
      // Computed in signed 64 bits because the offset may be negative, text normally lying before
      // its string; a start below 0 is then caught instead of wrapping round.
      const std::int64_t start = static_cast<std::int64_t>(position) + load<std::int32_t>(s + 4);
      if (start < 0 || static_cast<std::uint64_t>(start) + length > bytes_.size()) {
        return Failure(fmt::format("string of {} bytes at offset {} lies outside the archive", length, start));
      }
      const std::size_t begin = static_cast<std::size_t>(start);
      if (auto ok = claim(free, begin, begin + length); !ok) return Failure(ok.error());
      std::string_view text(reinterpret_cast<const char*>(at(begin)), length);
      if (!valid_utf8(text)) return Failure("string is not valid UTF-8");
      return std::string(text);
    }
    // FF never occurs in UTF-8, so the first one ends the text: "abc" and five fill bytes give 3,
    // eight text bytes give 8.
    std::size_t length = 0;
    while (length < kStringSize && s[length] != kFill) ++length;
    std::string_view text(reinterpret_cast<const char*>(s), length);
    if (!valid_utf8(text)) return Failure("inline string is not valid UTF-8");
    return std::string(text);
  }

  // The table whose 12-byte header starts at `position`; `read_entry(entry_position, pieces)` validates
  // and collects one occupied slot, claiming its out-of-line pieces from `pieces`.
  template <typename ReadEntry>
  std::expected<void, std::string> read_table(std::size_t position, Range& free, EntryShape shape,
                                              ReadEntry read_entry) const {
    const std::int32_t offset = load<std::int32_t>(at(position));
    const std::uint64_t entries = load<std::uint32_t>(at(position + 4));
    const std::uint64_t capacity = load<std::uint32_t>(at(position + 8));
    // An empty table claims nothing, and its offset is not examined.
    if (entries == 0 && capacity == 0) return {};
    // At least one slot must stay empty, because that is what ends a probe. Passing this test also
    // means the capacity is not zero.
    if (entries >= capacity) return Failure(fmt::format("table holds {} entries in capacity {}", entries, capacity));

    const TableGeometry g = geometry_for(capacity);
    const std::int64_t control = static_cast<std::int64_t>(position) + offset;
    // The slots end where the control bytes begin. Eight pointer entries of 48 bytes take 384
    // bytes, so control bytes at 400 put the first slot byte at 16. A negative control position
    // makes this negative too, and the next test refuses it before its unsigned cast.
    const std::int64_t slots = control - static_cast<std::int64_t>(capacity * shape.size);
    if (slots < 0 || static_cast<std::uint64_t>(control) + g.control_count > bytes_.size()) {
      return Failure(fmt::format("table of capacity {} at offset {} lies outside the archive", capacity, control));
    }
    if (static_cast<std::uint64_t>(slots) % shape.alignment != 0) {
      return Failure(fmt::format("table slots at {} are not aligned to {}", slots, shape.alignment));
    }
    const std::size_t begin = static_cast<std::size_t>(slots);
    const std::size_t control_begin = static_cast<std::size_t>(control);
    // Must be taken before the claim, which moves `free.begin` past the control bytes. All slots
    // share this range, so their out-of-line data must follow slot order, starting from slot 0.
    Range pieces{free.begin, begin};
    if (auto ok = claim(free, begin, control_begin + g.control_count); !ok) return ok;

    const std::uint8_t* controls = at(control_begin);
    std::uint64_t occupied = 0;
    for (std::uint64_t slot = 0; slot < capacity; ++slot) {
      // An occupied slot's control byte is the top seven bits of a hash, at most 0x7F, so a set
      // high bit marks a slot without an entry.
      if (controls[slot] >= 0x80) continue;
      ++occupied;
      // Slots run backwards from the control bytes: with those at 400 and 48-byte entries, slot 0
      // starts at 352 and slot 1 at 304.
      if (auto ok = read_entry(control_begin - (slot + 1) * shape.size, pieces); !ok) return ok;
    }
    if (occupied != entries) {
      return Failure(fmt::format("table announces {} entries but holds {}", entries, occupied));
    }
    const std::uint64_t mirror_end = std::min(2 * capacity, g.control_count - capacity);
    for (std::uint64_t i = capacity; i < mirror_end; ++i) {
      if (controls[i] != controls[i - capacity]) return Failure(fmt::format("control byte {} is not a mirror", i));
    }
    return {};
  }

  std::span<const std::uint8_t> bytes_;
};

}  // namespace

std::expected<RootItem, std::string> read_archive(std::span<const std::uint8_t> bytes) { return Reader(bytes).read(); }

}  // namespace kestrova::root_item::archive
