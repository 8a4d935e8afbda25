// The byte format of the index write-ahead log, shared by its writer and its reader.
//
// Record file: the 8-byte file header kFileHeader, then records back to back. A record is
//   0  4  payload length L, unsigned 32-bit little-endian
//   4  8  sequence number, unsigned 64-bit big-endian
//   12 4  CRC-32 of the length, the sequence number and the payload, unsigned 32-bit little-endian
//   16 L  payload
// The checksum lets a reader stop at the first damaged record rather than read its neighbour's bytes as
// its payload. After a crash the file may go on past its last record with zero bytes, space the log had
// allocated ahead of its records: they end the records. Files written before the checksum (legacy: no
// file header, records of length and sequence number only) are still read; the log rewrites them in the
// current form when it opens them.
// Payload: the item's fields in declaration order, compact: a text is its byte length (u64 LE) and its
// UTF-8 bytes; a list its element count (u64 LE) and the elements; an optional value one byte 0 (absent)
// or 1 followed by the value; a record key 16 bytes LE; a timestamp 8 bytes LE two's complement; a
// timestamp map its entry count (u64 LE) and per entry name and timestamp in ascending name order.
// A kv item's values are stored as optional JSON texts (see to_wal_kv). A decoder ignores bytes after
// the last field, and refuses invalid UTF-8, a flag byte other than 0 or 1, and lengths or counts that
// run past the record; it never reserves more than the bytes that remain.
// Watermarks file: exactly 64 bytes, the eight applied watermarks as u64 big-endian in kind order.
// Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "src/tasks/indexing/items.hpp"

namespace kestrova::tasks::indexing::wal_format {

// "KIDXWAL" and the format version 2. As a legacy record's length it would announce over 1 GB, which no
// legacy record carries, so the two forms cannot be taken for each other.
inline constexpr std::string_view kFileHeader{"KIDXWAL\x02", 8};
inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::size_t kLegacyHeaderBytes = 12;
// The length field is 32 bits wide.
inline constexpr std::uint64_t kMaxPayloadBytes = 0xFFFFFFFFu;
inline constexpr std::size_t kWatermarksBytes = 64;
inline constexpr std::string_view kWatermarksFileName = "watermarks.bin";
// Present (empty) from the end of a clean stop to the next start.
inline constexpr std::string_view kCleanStopFileName = "clean_stop";

// The log form of a kv item: each value as the JSON text it holds (a parsed value written compact).
struct WalKvTask {
  std::string store;
  std::string keyspace;
  std::vector<std::optional<std::string>> values;
  std::vector<Key> keys;
  bool operator==(const WalKvTask&) const = default;
};

// "Value parsing error" (logged) when a parsed value cannot be written as JSON text.
Result<WalKvTask> to_wal_kv(const KvTask& task);

// Header, checksum and payload of one record; nothing when the payload is longer than the length field
// can say.
std::optional<std::string> frame_record(std::uint64_t seq, std::string_view payload);

struct RawRecord {
  std::uint64_t seq = 0;
  std::string_view payload;  // points into the file image
};

struct RecordWalk {
  std::vector<RawRecord> records;
  // Bytes of `image` taken by the file header and the sound records: where a torn or damaged tail begins
  // (the image's size when none).
  std::size_t whole_bytes = 0;
  // The image is in the legacy form (not empty, no file header).
  bool legacy = false;
  // The bytes after the whole ones are space the log had allocated ahead of its records, not a torn
  // record: left behind by a crash, they end the walk silently.
  bool reserved_tail = false;
};

// The records of a file image in file order, up to the first that is not sound. A header cut short (the
// file header included) ends the walk silently; a payload cut short ends it with the ERROR line "WAL
// {file}: truncated record at offset {p} (need {L} bytes, have {n})", a record whose checksum does not
// match with "WAL {file}: damaged record at offset {p} (checksum {stored} != {computed})".
RecordWalk iter_records(std::string_view image, std::string_view file_name);

// Payload encoders. Texts are written as they are.
std::string encode(const WalKvTask& task);
std::string encode(const TimestampTask& task);
std::string encode(const SchemaAddTask& task);
std::string encode(const SchemaRemoveTask& task);
std::string encode(const GlobalKeysTask& task);

// Payload decoders; the error is a text for the log.
std::expected<WalKvTask, std::string> decode_kv(std::string_view payload);
std::expected<TimestampTask, std::string> decode_timestamp(std::string_view payload);
std::expected<SchemaAddTask, std::string> decode_schema_add(std::string_view payload);
std::expected<SchemaRemoveTask, std::string> decode_schema_remove(std::string_view payload);
std::expected<GlobalKeysTask, std::string> decode_global_keys(std::string_view payload);

// A replayed kv item: every present text becomes an IndexValue in text form.
KvTask from_wal_kv(WalKvTask task);

std::string encode_watermarks(const Watermarks& watermarks);
// Eight zeros unless the bytes are exactly 64 long.
Watermarks decode_watermarks(std::string_view bytes);

}  // namespace kestrova::tasks::indexing::wal_format
