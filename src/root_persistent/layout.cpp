/*
 * Converts keys, positions, counts, timestamps and name hashes to fixed-width big-endian bytes,
 * and builds and parses the names of the global-keys trees. The encoders share put_big_endian, and
 * composite keys place their parts at fixed offsets with the part a scan selects on first. The
 * decoders accept only the exact length that their encoder writes and give none for anything else.
 */
#include "src/root_persistent/layout.hpp"

#include <xxhash.h>

#include <algorithm>

#include <fmt/format.h>

namespace kestrova::root_persistent::layout {
namespace {

// Entries already stored were hashed with this seed, so a changed value would leave them
// unreachable by name.
constexpr std::uint32_t kNameHashSeed = 24301;
constexpr std::string_view kGlobalKeysSuffix = "__global_keys__";
constexpr std::uint8_t kVolumeCountsVersion = 0x01;

template <std::size_t N>
void put_big_endian(std::uint8_t* out, auto value) {
  // For N = 4 and 0x01020304, i = 0 shifts by 24 and writes 0x01, and i = 3 shifts by 0 and writes
  // 0x04. The value's type must be at least N bytes wide, because a shift by the full width or
  // more is undefined.
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (N - 1 - i)));
}

}  // namespace

std::uint32_t hash_to_u32(std::string_view text) { return XXH32(text.data(), text.size(), kNameHashSeed); }

std::array<std::uint8_t, 4> u32_bytes(std::uint32_t value) {
  std::array<std::uint8_t, 4> out{};
  put_big_endian<4>(out.data(), value);
  return out;
}

std::array<std::uint8_t, kKeyBytes> key_bytes(Key key) {
  std::array<std::uint8_t, kKeyBytes> out{};
  put_big_endian<kKeyBytes>(out.data(), key);
  return out;
}

std::optional<Key> key_from_bytes(Bytes bytes) {
  if (bytes.size() != kKeyBytes) return std::nullopt;
  Key key = 0;
  for (const std::uint8_t byte : bytes) key = (key << 8) | byte;
  return key;
}

// The pointed key leads, so the records that point to one key lie together under its 16 bytes, in
// ascending order of the pointing key.
std::array<std::uint8_t, kDependingKeyBytes> depending_key(Key pointed, Key pointing) {
  std::array<std::uint8_t, kDependingKeyBytes> out{};
  put_big_endian<kKeyBytes>(out.data(), pointed);
  put_big_endian<kKeyBytes>(out.data() + kKeyBytes, pointing);
  return out;
}

std::array<std::uint8_t, kPositionBytes> position_bytes(std::uint64_t position) {
  std::array<std::uint8_t, kPositionBytes> out{};
  put_big_endian<kPositionBytes>(out.data(), position);
  return out;
}

std::optional<std::uint64_t> position_from_bytes(Bytes bytes) {
  if (bytes.size() != kPositionBytes) return std::nullopt;
  std::uint64_t position = 0;
  for (const std::uint8_t byte : bytes) position = (position << 8) | byte;
  return position;
}

std::string global_keys_tree(std::uint32_t volume) { return fmt::format("v{}__global_keys__", volume); }

std::string global_keys_rev_tree(std::uint32_t volume) { return fmt::format("v{}__global_keys_rev__", volume); }

std::optional<std::uint32_t> global_keys_tree_volume(std::string_view name) {
  if (name.size() < kGlobalKeysSuffix.size() || !name.starts_with('v') || !name.ends_with(kGlobalKeysSuffix)) {
    return std::nullopt;
  }
  // The suffix check guarantees that a double underscore is found, and the leading v puts it at 1
  // or later, so the count cannot wrap. In v12__global_keys__ it is at 3, which leaves the 2
  // characters 12.
  const std::string_view number = name.substr(1, name.find("__") - 1);
  auto volume = parse_decimal_u32(number);
  if (!volume) return std::nullopt;
  return *volume;
}

std::string global_keys_rebuild_marker(std::uint32_t volume) { return "rebuild " + global_keys_tree(volume); }

std::string global_keys_counts_entry(std::uint32_t volume) { return "counts " + global_keys_tree(volume); }

std::array<std::uint8_t, kVolumeCountsBytes> volume_counts_bytes(VolumeCounts counts) {
  std::array<std::uint8_t, kVolumeCountsBytes> out{};
  out[0] = kVolumeCountsVersion;
  put_big_endian<8>(out.data() + 1, counts.count);
  put_big_endian<8>(out.data() + 9, counts.sequence);
  return out;
}

std::optional<VolumeCounts> volume_counts_from_bytes(Bytes bytes) {
  // The length is tested first, so bytes[0] is not read from an empty span.
  if (bytes.size() != kVolumeCountsBytes || bytes[0] != kVolumeCountsVersion) return std::nullopt;
  const auto count = position_from_bytes(bytes.subspan(1, 8));
  const auto sequence = position_from_bytes(bytes.subspan(9, 8));
  // Both subspans are exactly 8 bytes long, the one length position_from_bytes accepts, so neither
  // optional can be empty here.
  return VolumeCounts{*count, *sequence};
}

std::array<std::uint8_t, kSchemaEntryBytes> schema_entry(std::string_view schema, Key key) {
  std::array<std::uint8_t, kSchemaEntryBytes> out{};
  put_big_endian<4>(out.data(), hash_to_u32(schema));
  put_big_endian<kKeyBytes>(out.data() + 4, key);
  return out;
}

std::array<std::uint8_t, 8> ordered_timestamp(std::int64_t nanoseconds) {
  std::array<std::uint8_t, 8> out{};
  // For example, -1 becomes 0x7FFFFFFFFFFFFFFF and 0 becomes 0x8000000000000000, so -1 sorts just
  // before 0.
  put_big_endian<8>(out.data(), static_cast<std::uint64_t>(nanoseconds) ^ 0x8000000000000000ULL);
  return out;
}

// The hash fills bytes 0 to 3, the time 4 to 11 and the record key 12 to 27. Within one field the
// entries therefore run by time and then by key, and a time range is one contiguous run.
std::array<std::uint8_t, kTimestampEntryBytes> timestamp_entry(std::string_view field, std::int64_t nanoseconds,
                                                                Key key) {
  std::array<std::uint8_t, kTimestampEntryBytes> out{};
  put_big_endian<4>(out.data(), hash_to_u32(field));
  const auto ordered = ordered_timestamp(nanoseconds);
  std::copy(ordered.begin(), ordered.end(), out.begin() + 4);
  put_big_endian<kKeyBytes>(out.data() + 12, key);
  return out;
}

bool is_legacy_index_tree(std::string_view name) {
  // The current plural trees do not match: __schemas__ and __timestamps__ have an s before their
  // last underscores.
  return (name.ends_with(kKvTree) && name.size() > kKvTree.size()) || name.ends_with("__schema__") ||
         name.ends_with("__timestamp__");
}

}  // namespace kestrova::root_persistent::layout
