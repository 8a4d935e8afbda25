// The on-disk layout of persistent keyspaces, defined once for every writer and reader: directory names,
// tree names and the bytes of every key and value the data and index trees hold. Integers are big-endian
// so that the engine's ascending byte order is numeric order; names are reduced to their XXH32 hash with
// seed 24301, a storage-format constant. Pure functions; callable from any thread.
//
// Data database (directory <store>/<keyspace>): one tree per volume, named by the volume's 4 bytes; record
// key (16 bytes) -> archived record. Its default tree holds the depending-key records of the keyspace's
// records: pointed record key (16) + pointing record key (16) -> archived text pair (pointing record's
// keyspace, pointer field). Index database (directory <store>/<keyspace>__index__):
//   "__kv__"                  framed value prefix + record key (16)           -> empty
//   "__schemas__"             hash of the schema name (4) + record key (16)   -> empty
//   "__timestamps__"          hash of the field (4) + ordered nanoseconds (8) + record key (16) -> empty
//   "v<N>__global_keys__"     position (8)                                    -> record key (16)
//   "v<N>__global_keys_rev__" record key (16)                                 -> position (8)
//   "__vectors__"             record key (16)                                 -> stored vector of semantic
//                             search (record_format.hpp of the vector index)
//   "__index_metadata__"      markers of the start-up maintenance: "kv_format_version" -> 0x01 once
//                             "__kv__" is in the current format; "rebuild v<N>__global_keys__" -> empty
//                             while volume N's global-keys trees wait for a rebuild; "counts
//                             v<N>__global_keys__" -> volume N's key count and sequence, from an orderly
//                             stop to the next start
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrova_external_utils/keys/key.hpp"

namespace kestrova::root_persistent::layout {

using Bytes = std::span<const std::uint8_t>;

// Appended to a keyspace's name to name its index database directory.
inline constexpr std::string_view kIndexDirectorySuffix = "__index__";
// The longest name of a persistent keyspace: its index directory's name must still fit the file system's
// 255-byte names.
inline constexpr std::size_t kMaxKeyspaceNameBytes = 255 - kIndexDirectorySuffix.size();
// The directories other parts of the server keep in the data directory beside the store directories.
inline constexpr std::string_view kSystemDirectories[] = {"__index_wal__", "__embed_wal__", "__keyword_indexes__"};

inline constexpr std::string_view kKvTree = "__kv__";
inline constexpr std::string_view kSchemasTree = "__schemas__";
inline constexpr std::string_view kTimestampsTree = "__timestamps__";
inline constexpr std::string_view kIndexMetadataTree = "__index_metadata__";
inline constexpr std::string_view kDefaultTree = "__vask__default";
// The index trees every open keyspace has registered.
inline constexpr std::string_view kFixedIndexTrees[] = {kKvTree, kSchemasTree, kTimestampsTree};

inline constexpr std::size_t kKeyBytes = 16;
inline constexpr std::size_t kDependingKeyBytes = 2 * kKeyBytes;
inline constexpr std::size_t kPositionBytes = 8;
inline constexpr std::size_t kSchemaEntryBytes = 4 + kKeyBytes;
inline constexpr std::size_t kTimestampEntryBytes = 4 + 8 + kKeyBytes;

// XXH32 of exactly these bytes with seed 24301.
std::uint32_t hash_to_u32(std::string_view text);

std::array<std::uint8_t, 4> u32_bytes(std::uint32_t value);
// The name of a volume's tree in the data database.
inline std::array<std::uint8_t, 4> volume_tree_name(std::uint32_t volume) { return u32_bytes(volume); }

std::array<std::uint8_t, kKeyBytes> key_bytes(Key key);
// None unless exactly 16 bytes.
std::optional<Key> key_from_bytes(Bytes bytes);

// The key of the depending-key record that a pointer of record `pointing` to record `pointed` leaves in
// the pointed record's keyspace.
std::array<std::uint8_t, kDependingKeyBytes> depending_key(Key pointed, Key pointing);

std::array<std::uint8_t, kPositionBytes> position_bytes(std::uint64_t position);
// None unless exactly 8 bytes.
std::optional<std::uint64_t> position_from_bytes(Bytes bytes);

// "v<volume>__global_keys__" and "v<volume>__global_keys_rev__".
std::string global_keys_tree(std::uint32_t volume);
std::string global_keys_rev_tree(std::uint32_t volume);
// The volume a forward global-keys tree name stands for: "v", an optional "+", decimal digits fitting 32
// bits, then "__global_keys__" (reverse-tree names and anything else give none).
std::optional<std::uint32_t> global_keys_tree_volume(std::string_view name);
// The key, in "__index_metadata__", that marks a volume's global-keys trees for a rebuild at the next
// start: set before a rebuild and while a volume's trees cannot be trusted, removed once they are whole.
std::string global_keys_rebuild_marker(std::uint32_t volume);

// A volume's global-key count and sequence as an orderly stop leaves them, so that the next start need
// not walk the volume's trees. Stored under global_keys_counts_entry(volume) in "__index_metadata__" as
// version 0x01, count (8), sequence (8).
struct VolumeCounts {
  std::uint64_t count = 0;
  std::uint64_t sequence = 0;
  bool operator==(const VolumeCounts&) const = default;
};
inline constexpr std::size_t kVolumeCountsBytes = 17;
std::string global_keys_counts_entry(std::uint32_t volume);
std::array<std::uint8_t, kVolumeCountsBytes> volume_counts_bytes(VolumeCounts counts);
// None unless exactly kVolumeCountsBytes long and of version 0x01.
std::optional<VolumeCounts> volume_counts_from_bytes(Bytes bytes);

std::array<std::uint8_t, kSchemaEntryBytes> schema_entry(std::string_view schema, Key key);
// The entries of one schema begin with these bytes.
inline std::array<std::uint8_t, 4> schema_prefix(std::string_view schema) { return u32_bytes(hash_to_u32(schema)); }

// The timestamp with its sign bit inverted, so that byte order is numeric order across 1970.
std::array<std::uint8_t, 8> ordered_timestamp(std::int64_t nanoseconds);
std::array<std::uint8_t, kTimestampEntryBytes> timestamp_entry(std::string_view field, std::int64_t nanoseconds,
                                                                Key key);

// Whether an index tree name belongs to the per-field layout that the start-up maintenance drops: a name
// ending in "__kv__" other than "__kv__", or ending in "__schema__" or "__timestamp__".
bool is_legacy_index_tree(std::string_view name);

}  // namespace kestrova::root_persistent::layout
