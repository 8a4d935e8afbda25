// Writes RootItem archives. The layout is measured with a counting pass and then written into one zeroed,
// exactly sized aligned buffer, so padding and absent fields need no explicit writes and the result is
// returned without a copy. Everything an entry refers to is emitted before the entry, so every offset is
// known when it is written.
#include <cstring>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "src/root_item/archive.hpp"
#include "src/root_item/archive_format.hpp"

namespace kestrova::root_item::archive {
namespace {

using namespace archive_format;

// Slot assignment of one table under construction.
struct TablePlan {
  std::uint64_t entries = 0;
  TableGeometry geometry;
  std::vector<std::uint8_t> control;
  std::vector<std::int64_t> slot_entry;   // entry index per slot, -1 when empty
  std::vector<std::size_t> first_piece;   // per slot: position of the entry's first out-of-line piece
  std::vector<std::size_t> second_piece;  // per slot: position of its second piece
};

// Per-thread scratch reused from one archive to the next, so archiving allocates little beyond its
// result. A deque keeps references to earlier plans valid while later ones are added.
struct Arena {
  std::deque<TablePlan> plans;
  std::size_t used = 0;

  TablePlan& take() {
    if (used == plans.size()) plans.emplace_back();
    return plans[used++];
  }
};

Arena& thread_arena() {
  thread_local Arena arena;
  arena.used = 0;
  return arena;
}

constexpr std::size_t kNoPiece = 0;  // placeholder for inline texts, whose position is never read

template <typename HashOf>
std::expected<void, std::string> plan_table(TablePlan& plan, std::uint64_t entries, HashOf hash_of) {
  plan.entries = entries;
  if (entries == 0) return {};
  const std::uint64_t capacity = capacity_for(entries);
  if (capacity > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(fmt::format("a table of {} entries is too large to archive", entries));
  }
  plan.geometry = geometry_for(capacity);
  plan.control.assign(plan.geometry.control_count, kEmptyControl);
  plan.slot_entry.assign(capacity, -1);
  plan.first_piece.assign(capacity, kNoPiece);
  plan.second_piece.assign(capacity, kNoPiece);
  const std::uint64_t mirrored = plan.geometry.control_count - capacity;
  for (std::uint64_t e = 0; e < entries; ++e) {
    const std::uint64_t hash = hash_of(e);
    ProbeSequence probe(hash, plan.geometry);
    bool placed = false;
    do {
      const std::uint64_t p = probe.position();
      for (std::uint64_t j = 0; j < kGroupWidth && !placed; ++j) {
        if ((plan.control[p + j] & 0x80) == 0) continue;
        const std::uint64_t slot = (p + j) % capacity;
        // The first empty byte of a group always names a free slot when entries < capacity; a taken one
        // here would mean the table geometry itself is wrong, and overwriting it would lose an entry.
        if (plan.slot_entry[slot] >= 0) {
          return std::unexpected("hash table probe reached an occupied slot");
        }
        plan.control[slot] = control_byte(hash);
        if (slot < mirrored) plan.control[capacity + slot] = control_byte(hash);
        plan.slot_entry[slot] = static_cast<std::int64_t>(e);
        placed = true;
      }
    } while (!placed && probe.next());
    if (!placed) return std::unexpected("hash table has no free slot");
  }
  return {};
}

// Emits into a buffer, or only measures when it has none.
class Output {
 public:
  explicit Output(std::uint8_t* buffer) : buffer_(buffer) {}

  std::size_t position() const { return position_; }
  void align(std::size_t alignment) { position_ = (position_ + alignment - 1) / alignment * alignment; }
  std::size_t skip(std::size_t count) {
    const std::size_t at = position_;
    position_ += count;
    return at;
  }
  std::size_t put(const void* data, std::size_t count) {
    const std::size_t at = skip(count);
    if (buffer_ != nullptr && count > 0) std::memcpy(buffer_ + at, data, count);
    return at;
  }
  void put_bytes_at(std::size_t at, const void* data, std::size_t count) {
    if (buffer_ != nullptr && count > 0) std::memcpy(buffer_ + at, data, count);
  }
  template <typename T>
  void put_at(std::size_t at, T value) {
    if (buffer_ != nullptr) store(buffer_ + at, value);
  }

 private:
  std::uint8_t* buffer_;
  std::size_t position_ = 0;
};

// The out-of-line text of a long string; kNoPiece for texts that will be inline.
std::size_t emit_text(Output& out, std::string_view text) {
  if (text.size() <= kInlineMax) return kNoPiece;
  return out.put(text.data(), text.size());
}

void write_string(Output& out, std::size_t at, std::string_view text, std::size_t text_position) {
  if (text.size() <= kInlineMax) {
    std::uint8_t inline_bytes[kStringSize];
    std::memset(inline_bytes, kFill, sizeof inline_bytes);
    if (!text.empty()) std::memcpy(inline_bytes, text.data(), text.size());
    out.put_bytes_at(at, inline_bytes, sizeof inline_bytes);
    return;
  }
  out.put_at(at, length_code(text.size()));
  out.put_at(at + 4, static_cast<std::int32_t>(static_cast<std::int64_t>(text_position) - static_cast<std::int64_t>(at)));
}

void write_table_header(Output& out, std::size_t at, const TablePlan& plan, std::size_t control_position) {
  if (plan.entries == 0) {
    out.put_at(at, std::int32_t{1});
    return;
  }
  out.put_at(at, static_cast<std::int32_t>(static_cast<std::int64_t>(control_position) - static_cast<std::int64_t>(at)));
  out.put_at(at + 4, static_cast<std::uint32_t>(plan.entries));
  out.put_at(at + 8, static_cast<std::uint32_t>(plan.geometry.capacity));
}

// Emits one table: its entries' out-of-line pieces slot by slot, the slots, then the control bytes.
// `emit_pieces(out, entry, plan, slot)` records piece positions in the plan; `write_entry(out, at, entry,
// plan, slot)` writes the entry's slot bytes. Returns the position of the first control byte.
template <typename EmitPieces, typename WriteEntry>
std::size_t emit_table(Output& out, TablePlan& plan, EntryShape shape, EmitPieces emit_pieces,
                       WriteEntry write_entry) {
  if (plan.entries == 0) return 0;
  const std::uint64_t capacity = plan.geometry.capacity;
  for (std::uint64_t slot = 0; slot < capacity; ++slot) {
    if (plan.slot_entry[slot] >= 0) emit_pieces(out, static_cast<std::size_t>(plan.slot_entry[slot]), plan, slot);
  }
  out.align(shape.alignment);
  out.skip(capacity * shape.size);
  const std::size_t control_position = out.position();
  for (std::uint64_t slot = capacity; slot-- > 0;) {
    if (plan.slot_entry[slot] < 0) continue;
    write_entry(out, control_position - (slot + 1) * shape.size, static_cast<std::size_t>(plan.slot_entry[slot]),
                plan, slot);
  }
  out.put(plan.control.data(), plan.control.size());
  return control_position;
}

struct Layout {
  explicit Layout(const RootItem& record) : item(record) {}

  const RootItem& item;
  std::vector<const PointerMap::value_type*> pointers;
  std::vector<const DependingKeysMap::value_type*> depending;
  std::vector<std::vector<Key>> key_sets;  // per depending entry, in the set's order
  std::vector<const TimestampMap::value_type*> timestamps;
  TablePlan* pointer_plan = nullptr;
  TablePlan* depending_plan = nullptr;
  TablePlan* timestamp_plan = nullptr;
  std::vector<TablePlan*> key_set_plans;  // per depending entry
};

template <typename Map>
std::vector<const typename Map::value_type*> entries_of(const std::optional<Map>& map) {
  std::vector<const typename Map::value_type*> entries;
  if (map) {
    entries.reserve(map->size());
    for (const auto& entry : *map) entries.push_back(&entry);
  }
  return entries;
}

std::expected<void, std::string> check_length(std::string_view text) {
  if (text.size() > kMaxStringLength) {
    return std::unexpected(
        fmt::format("a text of {} bytes exceeds the archive limit of {} bytes", text.size(), kMaxStringLength));
  }
  return {};
}

std::expected<void, std::string> plan_layout(Layout& layout, Arena& arena) {
  const RootItem& item = layout.item;
  if (item.schema) {
    if (auto ok = check_length(*item.schema); !ok) return ok;
  }
  if (auto ok = check_length(item.value); !ok) return ok;

  layout.pointers = entries_of(item.pointers);
  for (const auto* entry : layout.pointers) {
    if (auto ok = check_length(entry->first); !ok) return ok;
    if (auto ok = check_length(entry->second.first); !ok) return ok;
  }
  layout.pointer_plan = &arena.take();
  if (auto ok = plan_table(*layout.pointer_plan, layout.pointers.size(),
                           [&](std::uint64_t e) { return hash_text(layout.pointers[e]->first); });
      !ok) {
    return ok;
  }

  layout.depending = entries_of(item.depending_keys);
  layout.depending_plan = &arena.take();
  if (auto ok = plan_table(*layout.depending_plan, layout.depending.size(),
                           [&](std::uint64_t e) { return hash_text(layout.depending[e]->first); });
      !ok) {
    return ok;
  }
  for (const auto* entry : layout.depending) {
    if (auto ok = check_length(entry->first); !ok) return ok;
    std::vector<Key>& keys = layout.key_sets.emplace_back(entry->second.begin(), entry->second.end());
    TablePlan& plan = arena.take();
    layout.key_set_plans.push_back(&plan);
    if (auto ok = plan_table(plan, keys.size(), [&](std::uint64_t e) { return hash_key(keys[e]); }); !ok) return ok;
  }

  layout.timestamps = entries_of(item.timestamps);
  for (const auto* entry : layout.timestamps) {
    if (auto ok = check_length(entry->first); !ok) return ok;
  }
  layout.timestamp_plan = &arena.take();
  return plan_table(*layout.timestamp_plan, layout.timestamps.size(),
                    [&](std::uint64_t e) { return hash_text(layout.timestamps[e]->first); });
}

void emit(Output& out, const Layout& layout) {
  const RootItem& item = layout.item;
  const std::size_t schema_text = item.schema ? emit_text(out, *item.schema) : kNoPiece;
  const std::size_t value_text = emit_text(out, item.value);

  std::size_t pointers_control = 0;
  if (item.pointers) {
    pointers_control = emit_table(
        out, *layout.pointer_plan, kPointerEntry,
        [&](Output& o, std::size_t e, TablePlan& plan, std::uint64_t slot) {
          plan.first_piece[slot] = emit_text(o, layout.pointers[e]->first);
          plan.second_piece[slot] = emit_text(o, layout.pointers[e]->second.first);
        },
        [&](Output& o, std::size_t at, std::size_t e, const TablePlan& plan, std::uint64_t slot) {
          const auto& [field, target] = *layout.pointers[e];
          write_string(o, at, field, plan.first_piece[slot]);
          write_string(o, at + kPointerKeyspace, target.first, plan.second_piece[slot]);
          o.put_at(at + kPointerKey, target.second);
        });
  }

  std::size_t depending_control = 0;
  if (item.depending_keys) {
    depending_control = emit_table(
        out, *layout.depending_plan, kDependingEntry,
        [&](Output& o, std::size_t e, TablePlan& plan, std::uint64_t slot) {
          plan.first_piece[slot] = emit_text(o, layout.depending[e]->first);
          const std::vector<Key>& keys = layout.key_sets[e];
          plan.second_piece[slot] = emit_table(
              o, *layout.key_set_plans[e], kKeySetEntry, [](Output&, std::size_t, TablePlan&, std::uint64_t) {},
              [&](Output& inner, std::size_t at, std::size_t k, const TablePlan&, std::uint64_t) {
                inner.put_at(at, keys[k]);
              });
        },
        [&](Output& o, std::size_t at, std::size_t e, const TablePlan& plan, std::uint64_t slot) {
          write_string(o, at, layout.depending[e]->first, plan.first_piece[slot]);
          write_table_header(o, at + kDependingSet, *layout.key_set_plans[e], plan.second_piece[slot]);
        });
  }

  std::size_t timestamps_control = 0;
  if (item.timestamps) {
    timestamps_control = emit_table(
        out, *layout.timestamp_plan, kTimestampEntry,
        [&](Output& o, std::size_t e, TablePlan& plan, std::uint64_t slot) {
          plan.first_piece[slot] = emit_text(o, layout.timestamps[e]->first);
        },
        [&](Output& o, std::size_t at, std::size_t e, const TablePlan& plan, std::uint64_t slot) {
          write_string(o, at, layout.timestamps[e]->first, plan.first_piece[slot]);
          o.put_at(at + kTimestampInstant, layout.timestamps[e]->second);
        });
  }

  out.align(kRootAlignment);
  const std::size_t root = out.skip(kRootSize);
  if (item.expiration_time) {
    out.put_at(root + kExpirationPresent, std::uint8_t{1});
    out.put_at(root + kExpiration, *item.expiration_time);
  }
  if (item.schema) {
    out.put_at(root + kSchemaPresent, std::uint8_t{1});
    write_string(out, root + kSchema, *item.schema, schema_text);
  }
  write_string(out, root + kValue, item.value, value_text);
  if (item.pointers) {
    out.put_at(root + kPointersPresent, std::uint8_t{1});
    write_table_header(out, root + kPointers, *layout.pointer_plan, pointers_control);
  }
  if (item.depending_keys) {
    out.put_at(root + kDependingKeysPresent, std::uint8_t{1});
    write_table_header(out, root + kDependingKeys, *layout.depending_plan, depending_control);
  }
  if (item.timestamps) {
    out.put_at(root + kTimestampsPresent, std::uint8_t{1});
    write_table_header(out, root + kTimestamps, *layout.timestamp_plan, timestamps_control);
  }
}

}  // namespace

std::expected<AlignedBytes, std::string> write_archive(const RootItem& item) {
  Arena& arena = thread_arena();
  Layout layout(item);
  if (auto planned = plan_layout(layout, arena); !planned) return std::unexpected(planned.error());

  Output measure(nullptr);
  emit(measure, layout);
  const std::size_t size = measure.position();
  // Offsets are signed 32-bit, so no archive may reach 2 GiB.
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(fmt::format("an archive of {} bytes exceeds the 2 GiB limit", size));
  }
  AlignedBytes bytes(size);
  Output writer(bytes.data());
  emit(writer, layout);
  return bytes;
}

}  // namespace kestrova::root_item::archive
