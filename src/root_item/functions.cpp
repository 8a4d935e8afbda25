/*
 * Answers questions about archived bytes by position arithmetic instead of decoding the whole
 * record. The root sits at the very end, so it is derived from the archive's length; strings and
 * tables are then reached through signed offsets stored relative to the field that holds them. A
 * depending-keys lookup goes from the root to the outer table, probes it by hash and reads the key
 * set nested in the matching entry. The text-pair functions share the string encoding but use a
 * root of just two strings.
 */
#include "src/root_item/functions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kestrova_external_utils/logging/log.hpp"
#include "src/root_item/archive.hpp"
#include "src/root_item/archive_format.hpp"

namespace kestrova::root_item::functions {
namespace {

using namespace archive_format;

// The detail goes only to the log; callers receive the error kind alone. The returned
// std::unexpected converts to whichever Result the calling function declares.
std::unexpected<CustomError> damaged(std::string_view description) {
  LOG_ERROR(archive::kLogTarget, "{}", description);
  return std::unexpected(CustomError(ErrorKind::ValueParsingError));
}

Result<std::size_t> root_position(std::size_t size) {
  // Must precede the subtraction, which is unsigned and would wrap for a shorter archive.
  if (size < kRootSize) return damaged(fmt::format("archive of {} bytes is shorter than its {}-byte root", size, kRootSize));
  const std::size_t root = size - kRootSize;
  if (root % kRootAlignment != 0) return damaged(fmt::format("root position {} is not a multiple of {}", root, kRootAlignment));
  return root;
}

// Does not check `position` itself, so callers pass an offset from a root that root_position
// accepted.
Result<bool> presence(std::span<const std::uint8_t> archive, std::size_t position) {
  const std::uint8_t flag = archive[position];
  if (flag > 1) return damaged(fmt::format("presence byte is {}", flag));
  return flag == 1;
}

// A table located from its header, with its slots and control bytes known to lie inside the archive.
struct Table {
  TableGeometry geometry;
  std::size_t control = 0;  // position of the first control byte
  std::size_t entry_size = 0;

  bool empty() const { return geometry.capacity == 0; }
  // Slots run downwards from the control bytes: with control at 100 and 16-byte entries, slot 0
  // starts at 84 and slot 1 at 68.
  std::size_t slot_position(std::uint64_t slot) const { return control - (slot + 1) * entry_size; }
};

Result<Table> locate_table(std::span<const std::uint8_t> archive, std::size_t header, EntryShape shape) {
  Table table;
  table.entry_size = shape.size;
  const std::uint64_t capacity = load<std::uint32_t>(archive.data() + header + 8);
  // An empty table's header carries no usable offset, so this return comes before the offset is
  // followed.
  if (capacity == 0) return table;
  table.geometry = geometry_for(capacity);
  const std::int64_t control = static_cast<std::int64_t>(header) + load<std::int32_t>(archive.data() + header);
  // The last slot has the lowest address, control - capacity * size. Testing that first also rules
  // out a negative `control` before the unsigned cast below.
  if (control - static_cast<std::int64_t>(capacity * shape.size) < 0 ||
      static_cast<std::uint64_t>(control) + table.geometry.control_count > archive.size()) {
    return damaged(fmt::format("table of capacity {} at offset {} lies outside the archive", capacity, control));
  }
  table.control = static_cast<std::size_t>(control);
  return table;
}

Result<std::string_view> string_at(std::span<const std::uint8_t> archive, std::size_t position) {
  const std::uint8_t* s = archive.data() + position;
  // The first byte tells the two forms apart. In this range the string is a length code plus an
  // offset counted from the string's own position; otherwise the text lies in these bytes
  // themselves.
  if (s[0] >= kOutOfLineFirst && s[0] <= kOutOfLineLast) {
    const std::size_t length = length_from_code(load<std::uint32_t>(s));
    const std::int64_t start = static_cast<std::int64_t>(position) + load<std::int32_t>(s + 4);
    if (start < 0 || static_cast<std::uint64_t>(start) + length > archive.size()) {
      return damaged(fmt::format("string of {} bytes at offset {} lies outside the archive", length, start));
    }
    return std::string_view(reinterpret_cast<const char*>(archive.data() + start), length);
  }
  // A text that fills the whole field has no fill byte; std::find then returns the end, giving the
  // full length.
  const auto* end = std::find(s, s + kStringSize, kFill);
  return std::string_view(reinterpret_cast<const char*>(s), static_cast<std::size_t>(end - s));
}

Result<std::vector<Key>> keys_of_set(std::span<const std::uint8_t> archive, std::size_t header) {
  auto table = locate_table(archive, header, kKeySetEntry);
  if (!table) return std::unexpected(table.error());
  std::vector<Key> keys;
  const std::uint8_t* controls = archive.data() + table->control;
  // Stops at capacity because the control bytes beyond it mirror the first ones and would yield
  // keys twice.
  for (std::uint64_t slot = 0; slot < table->geometry.capacity; ++slot) {
    if (controls[slot] < 0x80) keys.push_back(load<Key>(archive.data() + table->slot_position(slot)));
  }
  // Slot order follows the hashes, so the ascending order has to be made here.
  std::ranges::sort(keys);
  return keys;
}

}  // namespace

Result<std::optional<std::uint32_t>> read_expiration_time(std::span<const std::uint8_t> archive) {
  auto root = root_position(archive.size());
  if (!root) return std::unexpected(root.error());
  auto present = presence(archive, *root + kExpirationPresent);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::nullopt;
  return load<std::uint32_t>(archive.data() + *root + kExpiration);
}

Result<std::string_view> read_value(std::span<const std::uint8_t> archive) {
  auto root = root_position(archive.size());
  if (!root) return std::unexpected(root.error());
  return string_at(archive, *root + kValue);
}

Result<void> set_expiration_time(std::span<std::uint8_t> archive, std::optional<std::uint32_t> expiration_time) {
  auto root = root_position(archive.size());
  if (!root) return std::unexpected(root.error());
  // Checked before either store, so an archive with a damaged flag is left unchanged.
  if (auto present = presence(archive, *root + kExpirationPresent); !present) return std::unexpected(present.error());
  store<std::uint8_t>(archive.data() + *root + kExpirationPresent, expiration_time ? 1 : 0);
  // Clearing writes zero, the same bytes write_archive leaves for an absent expiry.
  store<std::uint32_t>(archive.data() + *root + kExpiration, expiration_time.value_or(0));
  return {};
}

Result<std::vector<Key>> find_depending_keys(std::span<const std::uint8_t> archive, std::string_view keyspace) {
  auto root = root_position(archive.size());
  if (!root) return std::unexpected(root.error());
  auto present = presence(archive, *root + kDependingKeysPresent);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::vector<Key>{};
  auto table = locate_table(archive, *root + kDependingKeys, kDependingEntry);
  if (!table) return std::unexpected(table.error());
  if (table->empty()) return std::vector<Key>{};

  const std::uint64_t hash = hash_text(keyspace);
  const std::uint8_t wanted = control_byte(hash);
  const std::uint8_t* controls = archive.data() + table->control;
  ProbeSequence probe(hash, table->geometry);
  do {
    const std::uint64_t p = probe.position();
    bool group_has_empty = false;
    for (std::uint64_t j = 0; j < kGroupWidth; ++j) {
      // `p + j` may run past capacity into the mirrored bytes, so reading a group needs no wrap;
      // only the slot number does. With capacity 28, position 30 means slot 2.
      const std::uint8_t control = controls[p + j];
      group_has_empty = group_has_empty || control >= 0x80;
      if (control != wanted) continue;
      const std::size_t entry = table->slot_position((p + j) % table->geometry.capacity);
      auto name = string_at(archive, entry);
      if (!name) return std::unexpected(name.error());
      // The control byte holds only part of the hash, so another keyspace can match it; the text
      // decides.
      if (*name == keyspace) return keys_of_set(archive, entry + kDependingSet);
    }
    // The writer puts an entry into the first empty place on this same probe path, so a group with
    // a gap proves that the keyspace is not further on.
    if (group_has_empty) break;
  } while (probe.next());
  return std::vector<Key>{};
}

Result<std::vector<std::uint8_t>> archive_text_pair(std::string_view first, std::string_view second) {
  if (first.size() > kMaxStringLength || second.size() > kMaxStringLength) {
    return damaged(fmt::format("a text of {} bytes cannot be archived", std::max(first.size(), second.size())));
  }
  std::vector<std::uint8_t> out;
  const auto put_text = [&out](std::string_view text) {
    const std::size_t at = out.size();
    if (text.size() > kInlineMax) out.insert(out.end(), text.begin(), text.end());
    return at;
  };
  const std::size_t first_at = put_text(first);
  const std::size_t second_at = put_text(second);
  // For texts of 10 and 3 bytes, only the first is out of line: 10 bytes are padded to 12, the
  // root starts there and the archive is 28 bytes long.
  out.resize((out.size() + kRootAlignment - 1) / kRootAlignment * kRootAlignment, 0);
  const std::size_t root = out.size();
  // Prefilling the root lets put_string copy only the text of a short string; the remaining fill
  // bytes mark its end. The buffer does not grow after this, so pointers into it stay valid.
  out.resize(root + 2 * kStringSize, kFill);
  const auto put_string = [&out](std::size_t at, std::string_view text, std::size_t text_at) {
    std::uint8_t* s = out.data() + at;
    if (text.size() <= kInlineMax) {
      std::copy(text.begin(), text.end(), s);
      return;
    }
    store(s, length_code(text.size()));
    // Negative, as the texts precede the root: in the 10-byte example the first string stores 0 -
    // 12 = -12.
    store(s + 4, static_cast<std::int32_t>(static_cast<std::int64_t>(text_at) - static_cast<std::int64_t>(at)));
  };
  put_string(root, first, first_at);
  put_string(root + kStringSize, second, second_at);
  return out;
}

Result<std::pair<std::string, std::string>> read_text_pair(std::span<const std::uint8_t> archive) {
  if (archive.size() < 2 * kStringSize || archive.size() % kRootAlignment != 0) {
    return damaged(fmt::format("a text pair cannot be {} bytes long", archive.size()));
  }
  const std::size_t root = archive.size() - 2 * kStringSize;
  auto first = string_at(archive, root);
  if (!first) return std::unexpected(first.error());
  auto second = string_at(archive, root + kStringSize);
  if (!second) return std::unexpected(second.error());
  // Copies both texts, so the result does not depend on the archive's lifetime.
  return std::pair(std::string(*first), std::string(*second));
}

}  // namespace kestrova::root_item::functions
