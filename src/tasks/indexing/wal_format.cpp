/*
 * Turns index work items into log records and back. Going out, an `encode` overload builds the
 * payload from the put_ helpers and frame_record sets length, sequence number and checksum before
 * it. Coming in, iter_records picks the file form, walk_records cuts the image into records whose
 * payloads are views into it, and a decoder reads a payload through a Reader. A payload carries no
 * field names or tags, so the encoder and decoder of an item must agree on the order and form of
 * its fields.
 */
#include "src/tasks/indexing/wal_format.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <utility>

#include "kestrova_external_utils/functions/record_log.hpp"
#include "kestrova_external_utils/functions/utf8.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "src/tasks/indexing/log_target.hpp"

namespace kestrova::tasks::indexing::wal_format {

namespace {

// ---- Writing ----

// Each number is appended in one step: a byte at a time, every byte pays the string's capacity check.
template <std::size_t N, bool BigEndian = false>
void put_number(std::string& out, std::uint64_t value) {
  std::array<char, N> bytes;
  // Shifting the number, rather than copying its memory, gives the same bytes on every host. With
  // N = 4, 0x01020304 becomes 04 03 02 01, or 01 02 03 04 when BigEndian stores byte i at N - 1 -
  // i.
  for (std::size_t i = 0; i < N; ++i) bytes[BigEndian ? N - 1 - i : i] = static_cast<char>(value >> (8 * i));
  out.append(bytes.data(), N);
}

void put_u32_le(std::string& out, std::uint32_t value) { put_number<4>(out, value); }
void put_u64_le(std::string& out, std::uint64_t value) { put_number<8>(out, value); }
void put_u64_be(std::string& out, std::uint64_t value) { put_number<8, true>(out, value); }

void put_text(std::string& out, std::string_view text) {
  put_u64_le(out, text.size());
  out.append(text);
}

void put_keys(std::string& out, const std::vector<Key>& keys) {
  put_u64_le(out, keys.size());
  for (const Key key : keys) {
    // Low half first, as Reader::key expects; two little-endian halves in this order equal the
    // whole key as 16 little-endian bytes.
    put_u64_le(out, static_cast<std::uint64_t>(key));
    put_u64_le(out, static_cast<std::uint64_t>(key >> 64));
  }
}

template <typename T, typename Put>
void put_optional(std::string& out, const std::optional<T>& value, Put put) {
  // The flag keeps an absent value apart from an empty one: an absent text is the single byte 0,
  // an empty text is the byte 1 and eight zero bytes of length.
  out.push_back(value ? '\1' : '\0');
  if (value) put(out, *value);
}

void put_timestamps(std::string& out, const TimestampMap& map) {
  put_u64_le(out, map.size());
  for (const auto& [name, instant] : map) {
    put_text(out, name);
    put_u64_le(out, static_cast<std::uint64_t>(instant));
  }
}

void put_names(std::string& out, std::string_view store, std::string_view keyspace) {
  put_text(out, store);
  put_text(out, keyspace);
}

// ---- Reading ----

struct DecodeFailure {
  // Thrown by Reader and turned into an error value in decode_with, so the nested reads in between
  // need no checks of their own.
  std::string text;
};

// A cursor over one payload. Every count is checked against the bytes that remain before anything is
// reserved for it, so a damaged count never allocates more than the record holds.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  std::uint64_t u64_le() {
    const std::string_view bytes = take(8, "an integer");
    std::uint64_t value = 0;
    // Goes from the last byte to the first so that the first ends up lowest. Without the cast to
    // an unsigned byte, a char of 0x80 or more could be sign-extended and overwrite the higher
    // bits.
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
    return value;
  }

  std::string text() {
    const std::uint64_t length = u64_le();
    // take checks the length before the string is built, so an oversized length fails without an
    // allocation for the text.
    std::string value(take(length, "a text"));
    if (!functions::is_valid_utf8(value)) throw DecodeFailure{"invalid UTF-8 in a text"};
    return value;
  }

  Key key() {
    const std::uint64_t low = u64_le();
    const std::uint64_t high = u64_le();
    return (static_cast<Key>(high) << 64) | low;
  }

  bool flag() {
    const auto byte = static_cast<std::uint8_t>(take(1, "an option flag")[0]);
    // Only the exact bytes 0 and 1 pass, so a reader that has lost its place is likely to stop
    // here instead of taking a stray byte for "present".
    if (byte > 1) throw DecodeFailure{fmt::format("invalid option flag {}", byte)};
    return byte == 1;
  }

  // A count of elements that each take at least `min_bytes`.
  std::size_t count(std::size_t min_bytes, std::string_view what) {
    const std::uint64_t n = u64_le();
    // Dividing what remains, rather than multiplying n, cannot overflow. With 40 bytes left and 16
    // per key, 40 / 16 = 2, so a count of 3 is refused. `min_bytes` must not be zero.
    if (n > rest_.size() / min_bytes) {
      throw DecodeFailure{fmt::format("{} elements of {} run past the end of the record", n, what)};
    }
    return static_cast<std::size_t>(n);
  }

  // `min_bytes` is the smallest encoding of one element, not its usual size: too large a value
  // would refuse sound records. The elements still check their own bounds as `read` consumes them.
  template <typename Read>
  auto list(std::size_t min_bytes, std::string_view what, Read read) {
    const std::size_t n = count(min_bytes, what);
    std::vector<decltype(read())> values;
    values.reserve(n);
    for (std::size_t i = 0; i < n; ++i) values.push_back(read());
    return values;
  }

  template <typename Read>
  auto optional(Read read) {
    using T = decltype(read());
    // The flag is consumed before `read` can run, and for an absent value `read` does not run at
    // all, so the cursor moves by one byte only.
    return flag() ? std::optional<T>(read()) : std::optional<T>();
  }

  std::vector<Key> keys() { return list(16, "a key list", [&] { return key(); }); }

  TimestampMap timestamps() {
    // An entry takes at least 16 bytes: eight for the length of an empty name and eight for the
    // instant.
    const std::size_t n = count(16, "a timestamp map");
    TimestampMap map;
    for (std::size_t i = 0; i < n; ++i) {
      // Read in a statement of its own: the evaluation order of call arguments is unspecified, and
      // the name has to be consumed before the instant.
      std::string name = text();
      // Should a name occur twice, the later instant replaces the earlier one.
      map.insert_or_assign(std::move(name), static_cast<std::int64_t>(u64_le()));
    }
    return map;
  }

  SharedText shared_text() { return std::make_shared<const std::string>(text()); }

 private:
  std::string_view take(std::uint64_t n, std::string_view what) {
    // Compared at 64 bits, before the casts below, so a huge length cannot be narrowed into one
    // that seems to fit. On failure the cursor has not moved.
    if (n > rest_.size()) {
      throw DecodeFailure{fmt::format("{} of {} bytes runs past the end of the record", what, n)};
    }
    const std::string_view bytes = rest_.substr(0, static_cast<std::size_t>(n));
    rest_.remove_prefix(static_cast<std::size_t>(n));
    return bytes;
  }

  std::string_view rest_;
};

// Runs `decode` on a fresh Reader and returns its value, or the text of the first DecodeFailure.
// Other exceptions, such as a failed allocation, pass through to the caller.
template <typename Decode>
auto decode_with(std::string_view payload, Decode decode) -> std::expected<decltype(decode(std::declval<Reader&>())), std::string> {
  Reader reader(payload);
  try {
    return decode(reader);
  } catch (const DecodeFailure& failure) {
    return std::unexpected(failure.text);
  }
}

// Does no bounds check: the caller makes sure that four bytes from `at` on exist. walk_records
// does so by testing for a whole header first.
std::uint32_t u32_le_at(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

std::uint64_t u64_be_at(std::string_view bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// CRC-32 of a record's length and sequence fields and its payload.
std::uint32_t record_checksum(std::string_view fields, std::string_view payload) {
  // A null buffer makes zlib return its starting value. Feeding the two pieces in turn gives the
  // same CRC as one run over their concatenation, so nothing has to be copied together.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(fields.data()), fields.size());
  crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(payload.data()), payload.size());
  return static_cast<std::uint32_t>(crc);
}

// Walks the records from `at` on. A record is its length, its sequence and, in the checksummed form, a
// CRC over both and the payload; without a checksum only a payload cut short can be told.
void walk_records(std::string_view image, std::string_view file_name, std::size_t at, bool checksummed,
                  RecordWalk& walk) {
  const std::size_t header_bytes = checksummed ? kHeaderBytes : kLegacyHeaderBytes;
  while (at < image.size()) {
    // Has to come before the header is read: in the legacy form twelve zero bytes would pass for a
    // record of length 0 and sequence 0, with no checksum to refuse it.
    if (functions::RecordLog::is_reserved_space(image.substr(at))) {
      walk.reserved_tail = true;
      break;
    }
    if (image.size() - at < header_bytes) break;
    const std::uint32_t length = u32_le_at(image, at);
    // Cannot wrap below zero, since the test above has shown that a whole header is there.
    // Comparing `have` with `length` also avoids adding an unchecked length to `at`.
    const std::size_t have = image.size() - at - header_bytes;
    if (have < length) {
      LOG_ERROR(kLogTarget, "WAL {}: truncated record at offset {} (need {} bytes, have {})", file_name, at, length,
                have);
      break;
    }
    const std::string_view payload = image.substr(at + header_bytes, length);
    if (checksummed) {
      // The stored checksum sits at 12, right after the length (4 bytes) and the sequence (8
      // bytes). It covers those 12 bytes and the payload but not itself.
      const std::uint32_t stored = u32_le_at(image, at + 12);
      const std::uint32_t computed = record_checksum(image.substr(at, 12), payload);
      if (stored != computed) {
        LOG_ERROR(kLogTarget, "WAL {}: damaged record at offset {} (checksum {} != {})", file_name, at, stored,
                  computed);
        break;
      }
    }
    // The payload stays a view, so the image must outlive the records collected here.
    walk.records.push_back(RawRecord{u64_be_at(image, at + 4), payload});
    // A checksummed record at offset 8 with a payload of 5 bytes ends at 8 + 16 + 5 = 29, where
    // the next begins.
    at += header_bytes + length;
  }
  // Each way out of the loop leaves `at` behind the last accepted record, so this offset is where
  // the sound part of the file ends.
  walk.whole_bytes = at;
}

}  // namespace

Result<WalKvTask> to_wal_kv(const KvTask& task) {
  // `store` and `keyspace` are dereferenced here, so both handles must be set.
  WalKvTask wal{.store = *task.store, .keyspace = *task.keyspace, .values = {}, .keys = task.keys};
  wal.values.reserve(task.values.size());
  for (const auto& value : task.values) {
    auto text = value_types::index_value_to_text(value);
    // One value that cannot be written gives up the whole item; values converted before it are
    // dropped with `wal`.
    if (!text) return std::unexpected(text.error());
    wal.values.push_back(std::move(*text));
  }
  return wal;
}

std::optional<std::string> frame_record(std::uint64_t seq, std::string_view payload) {
  // Checked before the cast below, which would otherwise cut the length down to its low 32 bits.
  if (payload.size() > kMaxPayloadBytes) return std::nullopt;
  std::string record;
  record.reserve(kHeaderBytes + payload.size());
  put_u32_le(record, static_cast<std::uint32_t>(payload.size()));
  put_u64_be(record, seq);
  // At this moment `record` holds just the 12 bytes of length and sequence. The checksum is
  // computed from them before put_u32_le appends anything, so this line must stay between the
  // sequence and the payload.
  put_u32_le(record, record_checksum(record, payload));
  record.append(payload);
  return record;
}

RecordWalk iter_records(std::string_view image, std::string_view file_name) {
  RecordWalk walk;
  // Without the space the log had allocated ahead of its records, for telling a header cut short.
  const std::string_view written = image.substr(0, image.find_last_not_of('\0') + 1);
  // This test must come first: an image that is exactly the file header would pass the next one
  // too, and `whole_bytes` would be 0 instead of 8.
  if (image.starts_with(kFileHeader)) {
    walk_records(image, file_name, kFileHeader.size(), /*checksummed=*/true, walk);
  } else if (kFileHeader.starts_with(written)) {
    walk.whole_bytes = 0;  // empty, or a file header cut short: nothing was written after it
    // For an image of zeros alone, find_last_not_of gives npos, and npos + 1 wraps to 0, so
    // `written` is empty and the tail counts as reserved. A few header bytes followed by zeros
    // leave `written` non-empty and count as a torn header.
    walk.reserved_tail = written.empty() && !image.empty();
  } else {
    walk.legacy = true;
    walk_records(image, file_name, 0, /*checksummed=*/false, walk);
  }
  return walk;
}

namespace {

// The shape every payload shares: store, keyspace, an optional per-key list, the keys.
template <typename List, typename PutEntry>
std::string encode_per_key(std::string_view store, std::string_view keyspace, const List& list, PutEntry put_entry,
                           const std::vector<Key>& keys) {
  std::string out;
  put_names(out, store, keyspace);
  put_u64_le(out, list.size());
  for (const auto& entry : list) put_entry(out, entry);
  put_keys(out, keys);
  return out;
}

template <typename T, typename Put>
auto optional_of(Put put) {
  // Wraps a writer of T into one of optional T with the two-argument shape encode_per_key calls.
  // `put` is captured by value, so the result may outlive this call.
  return [put](std::string& out, const std::optional<T>& value) { put_optional(out, value, put); };
}

// Fields are read in declaration order: a braced initialiser evaluates left to right.
template <typename Task, typename ReadEntry>
std::expected<Task, std::string> decode_per_key(std::string_view payload, std::size_t min_entry_bytes,
                                                std::string_view what, ReadEntry read_entry) {
  return decode_with(payload, [&](Reader& in) {
    // The initialisers are positional, so Task must declare store, keyspace, the list and the keys
    // in this order, the order encode_per_key writes.
    return Task{in.shared_text(), in.shared_text(), in.list(min_entry_bytes, what, [&] { return read_entry(in); }),
                in.keys()};
  });
}

}  // namespace

std::string encode(const WalKvTask& task) {
  return encode_per_key(task.store, task.keyspace, task.values, optional_of<std::string>(put_text), task.keys);
}

std::string encode(const TimestampTask& task) {
  return encode_per_key(*task.store, *task.keyspace, task.timestamps, optional_of<TimestampMap>(put_timestamps),
                        task.keys);
}

// Here a schema is a plain text without a flag byte, unlike in SchemaRemoveTask, so the two
// payloads are not interchangeable.
std::string encode(const SchemaAddTask& task) {
  return encode_per_key(*task.store, *task.keyspace, task.schemas, put_text, task.keys);
}

std::string encode(const SchemaRemoveTask& task) {
  return encode_per_key(*task.store, *task.keyspace, task.schemas, optional_of<std::string>(put_text), task.keys);
}

std::string encode(const GlobalKeysTask& task) {
  std::string out;
  put_names(out, *task.store, *task.keyspace);
  put_keys(out, task.keys);
  return out;
}

std::expected<WalKvTask, std::string> decode_kv(std::string_view payload) {
  return decode_with(payload, [](Reader& in) {
    // WalKvTask holds its names as plain strings rather than shared ones, so it does not go
    // through decode_per_key. The order of the statements is the order of the bytes.
    WalKvTask task;
    task.store = in.text();
    task.keyspace = in.text();
    // The minimum is 1 because an absent value is its flag byte alone.
    task.values = in.list(1, "a value list", [&] { return in.optional([&] { return in.text(); }); });
    task.keys = in.keys();
    return task;
  });
}

std::expected<TimestampTask, std::string> decode_timestamp(std::string_view payload) {
  return decode_per_key<TimestampTask>(payload, 1, "a timestamp list",
                                       [](Reader& in) { return in.optional([&] { return in.timestamps(); }); });
}

std::expected<SchemaAddTask, std::string> decode_schema_add(std::string_view payload) {
  // The minimum is 8, the length field of an empty schema text.
  return decode_per_key<SchemaAddTask>(payload, 8, "a schema list", [](Reader& in) { return in.text(); });
}

std::expected<SchemaRemoveTask, std::string> decode_schema_remove(std::string_view payload) {
  return decode_per_key<SchemaRemoveTask>(payload, 1, "a schema list",
                                          [](Reader& in) { return in.optional([&] { return in.text(); }); });
}

std::expected<GlobalKeysTask, std::string> decode_global_keys(std::string_view payload) {
  return decode_with(payload, [](Reader& in) { return GlobalKeysTask{in.shared_text(), in.shared_text(), in.keys()}; });
}

KvTask from_wal_kv(WalKvTask task) {
  // The task is taken by value so that its names, keys and texts can be moved out instead of
  // copied.
  KvTask kv{.store = std::make_shared<const std::string>(std::move(task.store)),
            .keyspace = std::make_shared<const std::string>(std::move(task.keyspace)),
            .values = {},
            .keys = std::move(task.keys)};
  kv.values.reserve(task.values.size());
  // Absent values are passed on as well, so each value keeps its position in the list.
  for (auto& text : task.values) kv.values.push_back(value_types::index_value_from_text(std::move(text)));
  return kv;
}

std::string encode_watermarks(const Watermarks& watermarks) {
  std::string out;
  out.reserve(kWatermarksBytes);
  // Array order is kind order: the mark of kind 3 takes bytes 24 to 31.
  for (const std::uint64_t mark : watermarks) put_u64_be(out, mark);
  return out;
}

Watermarks decode_watermarks(std::string_view bytes) {
  Watermarks marks{};
  // Any other size, an empty input included, yields the zeros set above rather than a partly
  // filled result.
  if (bytes.size() != kWatermarksBytes) return marks;
  for (std::size_t kind = 0; kind < kPersistentKinds; ++kind) marks[kind] = u64_be_at(bytes, 8 * kind);
  return marks;
}

}  // namespace kestrova::tasks::indexing::wal_format
