/*
 * Turns embedding tasks into the log's bytes and back. Encoding writes a shared head (store,
 * keyspace, key) and, for an add, the text; frame() then puts the length and sequence number in
 * front. Reading goes the other way: walk() cuts a file image into frames, and a Reader consumes
 * one payload from the front, so fields must be asked for in the order they were written.
 */
#include "src/semantic/embed_wal/format.hpp"

#include <fmt/format.h>

#include "kestrova_external_utils/functions/record_log.hpp"
#include "kestrova_external_utils/functions/utf8.hpp"

namespace kestrova::semantic::embed_wal::format {
namespace {

void put_le(std::string& out, std::uint64_t value, int bytes) {
  // The cast keeps the low 8 bits of each shift, lowest byte first: 0x0102 in 4 bytes becomes 02
  // 01 00 00.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

void put_be(std::string& out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::uint64_t get_le(std::string_view bytes, int count) {
  std::uint64_t value = 0;
  // Going through uint8_t matters where char is signed: a byte of 0x80 or more would otherwise be
  // sign-extended and overwrite the higher bits. The caller makes sure that `count` bytes are
  // there.
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

std::uint64_t get_be(std::string_view bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

void put_text(std::string& out, std::string_view text) {
  put_le(out, text.size(), 8);
  out.append(text);
}

void put_head(std::string& out, const std::string& store, const std::string& keyspace, Key key) {
  put_text(out, store);
  put_text(out, keyspace);
  // Low half first, so that the two 8-byte halves together read as one 16-byte little-endian
  // number.
  put_le(out, static_cast<std::uint64_t>(key), 8);
  put_le(out, static_cast<std::uint64_t>(key >> 64), 8);
}

// A cursor over one payload; every read checks what remains first.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  std::expected<std::string, std::string> text() {
    if (rest_.size() < 8) return std::unexpected(std::string("the record ends inside a text length"));
    const std::uint64_t length = get_le(rest_, 8);
    rest_.remove_prefix(8);
    // Compared after the length field is taken off, in full 64 bits, so the substr and
    // remove_prefix below stay within the payload whatever length was read.
    if (length > rest_.size()) return std::unexpected(fmt::format("a text of {} bytes runs past the record", length));
    std::string value(rest_.substr(0, length));
    rest_.remove_prefix(length);
    if (!functions::is_valid_utf8(value)) return std::unexpected(std::string("invalid UTF-8 in a text"));
    return value;
  }

  std::expected<Key, std::string> key() {
    if (rest_.size() < 16) return std::unexpected(std::string("the record ends inside the key"));
    const Key key = (static_cast<Key>(get_le(rest_.substr(8), 8)) << 64) | get_le(rest_, 8);
    rest_.remove_prefix(16);
    return key;
  }

 private:
  // The part not yet read; it views the caller's payload, which must outlive the reader.
  std::string_view rest_;
};

template <typename Task>
std::expected<Task, std::string> decode_head(Reader& reader) {
  Task task;
  auto store = reader.text();
  if (!store) return std::unexpected(std::move(store.error()));
  auto keyspace = reader.text();
  if (!keyspace) return std::unexpected(std::move(keyspace.error()));
  auto key = reader.key();
  if (!key) return std::unexpected(std::move(key.error()));
  task.store = std::make_shared<const std::string>(std::move(*store));
  task.keyspace = std::make_shared<const std::string>(std::move(*keyspace));
  task.key = *key;
  return task;
}

}  // namespace

std::optional<std::string> frame(std::uint64_t seq, std::string_view payload) {
  // The length field has 4 bytes; a larger size would be written modulo 2^32, and walk() would
  // then look for the next frame in the wrong place.
  if (payload.size() > 0xFFFFFFFFu) return std::nullopt;
  std::string out;
  out.reserve(kHeaderBytes + payload.size());
  put_le(out, payload.size(), 4);
  put_be(out, seq);
  out.append(payload);
  return out;
}

std::string encode_add(const tasks::AddTask& task) {
  std::string out;
  // 40 is the fixed part: three 8-byte text lengths and the 16-byte key. Names of 2 and 4 bytes
  // with a text of 5 give 51 bytes.
  out.reserve(40 + task.store->size() + task.keyspace->size() + task.text.size());
  put_head(out, *task.store, *task.keyspace, task.key);
  put_text(out, task.text);
  return out;
}

std::string encode_remove(const tasks::RemoveTask& task) {
  std::string out;
  put_head(out, *task.store, *task.keyspace, task.key);
  return out;
}

std::expected<tasks::AddTask, std::string> decode_add(std::string_view payload) {
  Reader reader(payload);
  auto task = decode_head<tasks::AddTask>(reader);
  if (!task) return task;
  auto text = reader.text();
  if (!text) return std::unexpected(std::move(text.error()));
  task->text = std::move(*text);
  return task;
}

std::expected<tasks::RemoveTask, std::string> decode_remove(std::string_view payload) {
  Reader reader(payload);
  return decode_head<tasks::RemoveTask>(reader);
}

FrameWalk walk(std::string_view image) {
  FrameWalk result;
  std::size_t offset = 0;
  // The offset stays at or below the image size, so the subtraction cannot wrap. Reserved space
  // has to be tested before the header is decoded: 12 zero bytes would otherwise pass for a frame
  // with an empty payload and sequence 0.
  while (image.size() - offset >= kHeaderBytes && !functions::RecordLog::is_reserved_space(image.substr(offset))) {
    const std::uint64_t length = get_le(image.substr(offset), 4);
    // In a 40-byte image whose first frame has an 8-byte payload, the second starts at 20. If it
    // claims 10 bytes, only 40 - 20 - 12 = 8 are left, so truncated_at and whole_bytes both become
    // 20.
    if (length > image.size() - offset - kHeaderBytes) {
      result.truncated_at = offset;
      break;
    }
    result.frames.push_back({get_be(image.substr(offset + 4)), offset, image.substr(offset + kHeaderBytes, length)});
    offset += kHeaderBytes + length;
  }
  result.whole_bytes = offset;
  return result;
}

std::string encode_watermarks(const tasks::Watermarks& marks) {
  std::string out;
  put_be(out, marks.add);
  put_be(out, marks.remove);
  return out;
}

tasks::Watermarks decode_watermarks(std::string_view bytes) {
  // Zero marks make recovery hand back each decodable frame numbered above 0, so a damaged file
  // leads to work being repeated, not lost.
  if (bytes.size() != kWatermarksBytes) return {};
  return {get_be(bytes), get_be(bytes.substr(8))};
}

}  // namespace kestrova::semantic::embed_wal::format
