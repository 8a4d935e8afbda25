// The strict record-reader toolkit: reads a record straight from a JSON cursor (TextCursor over text, with
// positions, or ValueCursor over a parsed value, without) with fixed error texts. A record is either an
// object whose members come in any order (unknown members skipped whatever they hold, a declared member
// twice is "duplicate field", a required one absent is "missing field") or an array of its field values
// in declared order (too short: "invalid length"; too long: "trailing characters", unless the shape skips
// extra elements). Header-only templates;
// they share no state and run on the caller's thread.
//
// A strict shape (deny_unknown) refuses undeclared members with "unknown field" instead.
//
// A record reader is a few lines:
//   constexpr Field kFields[] = {{"raw"}, {"credentials"}};
//   constexpr RecordShape kShape{"struct RawRequest", kFields};
//   return read_record(cursor, kShape, [&](std::size_t field, auto& c) -> Status {
//     return field == 0 ? read_into(c, out.raw) : read_into(c, out.credentials);
//   });
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/json/error.hpp"
#include "kestrova_external_utils/json/text_cursor.hpp"
#include "kestrova_external_utils/json/value_cursor.hpp"

namespace kestrova::json {

// The operations record readers use; TextCursor and ValueCursor both provide them.
template <typename C>
concept JsonCursor = requires(C& c, std::string_view text) {
  { c.peek_kind() } -> std::same_as<Result<Kind>>;
  { c.read_string_view(text) } -> std::same_as<Result<std::string_view>>;
  { c.next_key() } -> std::same_as<Result<std::optional<std::string_view>>>;
  { c.begin_object_or_array(text) } -> std::same_as<Result<Kind>>;
  { c.skip_value() } -> std::same_as<Status>;
  { c.error(std::string()) } -> std::same_as<Error>;
};

struct Field {
  std::string_view name;
  // A field that is not required keeps the value the caller gave it before the read when it is absent.
  bool required = true;
};

// A cheap mix of a member name for FieldTable: its length and its first and last bytes.
constexpr std::size_t field_name_hash(std::string_view name) {
  if (name.empty()) return 0;
  return name.size() * 131 + static_cast<unsigned char>(name.front()) * 31 + static_cast<unsigned char>(name.back());
}

inline constexpr std::uint8_t kNoField = 0xFF;

// An open-addressing table of a record's field names, built at compile time, for records with many
// fields whose members may come in any order: a member's field is then found with about one comparison.
template <std::size_t N>
  requires(N < kNoField)
struct FieldTable {
  static constexpr std::size_t kSlots = std::bit_ceil(2 * N);  // at least half the slots stay empty
  std::array<std::uint8_t, kSlots> slots{};

  constexpr explicit FieldTable(const Field (&fields)[N]) {
    slots.fill(kNoField);
    for (std::size_t i = 0; i < N; ++i) {
      std::size_t slot = field_name_hash(fields[i].name) & (kSlots - 1);
      while (slots[slot] != kNoField) slot = (slot + 1) & (kSlots - 1);
      slots[slot] = static_cast<std::uint8_t>(i);
    }
  }
};

// The declared fields of a record, in order, and the record's name for messages ("struct Flags").
struct RecordShape {
  std::string_view name;
  std::span<const Field> fields;
  // Strict records refuse a member they do not declare ("unknown field") instead of skipping it.
  bool deny_unknown = false;
  // In the array form, elements past the declared fields are skipped instead of refused with "trailing
  // characters" (a newer client may send fields this reader does not know yet).
  bool skip_extra_elements = false;
  // The slots of a FieldTable of `fields`, or none.
  std::span<const std::uint8_t> table = {};

  // The index of the field called key, or fields.size() when there is none. Members mostly come in
  // declared order, so field `from` (the one after the previous member's) is tried first; then the table
  // when there is one, else the fields from `from` on and then those before it.
  constexpr std::size_t find(std::string_view key, std::size_t from) const {
    const std::size_t count = fields.size();
    if (count == 0) return 0;
    if (from >= count) from = 0;
    if (same_name(fields[from].name, key)) return from;
    if (!table.empty()) {
      const std::size_t mask = table.size() - 1;
      for (std::size_t slot = field_name_hash(key) & mask; table[slot] != kNoField; slot = (slot + 1) & mask) {
        if (same_name(fields[table[slot]].name, key)) return table[slot];
      }
      return count;
    }
    for (std::size_t i = from + 1; i < count; ++i) {
      if (same_name(fields[i].name, key)) return i;
    }
    for (std::size_t i = 0; i < from; ++i) {
      if (same_name(fields[i].name, key)) return i;
    }
    return count;
  }
  // Names are short: compared in place rather than through a library call per member, eight bytes at a
  // time (the last word overlapping the one before it) when they are that long.
  static constexpr bool same_name(std::string_view a, std::string_view b) {
    const std::size_t size = a.size();
    if (size != b.size()) return false;
    if (std::is_constant_evaluated() || size < 8) {
      for (std::size_t i = 0; i < size; ++i) {
        if (a[i] != b[i]) return false;
      }
      return true;
    }
    auto word = [](const char* p) {
      std::uint64_t w;
      __builtin_memcpy(&w, p, 8);
      return w;
    };
    for (std::size_t i = 0; i + 8 < size; i += 8) {
      if (word(a.data() + i) != word(b.data() + i)) return false;
    }
    return word(a.data() + size - 8) == word(b.data() + size - 8);
  }
  // The array form needs every field up to the last required one.
  constexpr std::size_t min_elements() const {
    std::size_t count = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required) count = i + 1;
    }
    return count;
  }
};

// Which declared fields (at most 64) a read has seen.
class FieldSet {
 public:
  bool contains(std::size_t index) const { return (bits_ >> index) & 1u; }
  void insert(std::size_t index) { bits_ |= std::uint64_t{1} << index; }
  // The first required field, in declared order, that was not seen.
  std::optional<std::size_t> first_missing(const RecordShape& shape) const {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (shape.fields[i].required && !contains(i)) return i;
    }
    return std::nullopt;
  }

 private:
  std::uint64_t bits_ = 0;
};

// Reads one record in either form. read_field(index, cursor) reads the value of declared field `index`
// (the cursor stands before it) and returns Status.
template <JsonCursor C, typename ReadField>
Status read_record(C& cursor, const RecordShape& shape, ReadField&& read_field) {
  auto form = cursor.begin_object_or_array(shape.name);
  if (!form) return std::unexpected(std::move(form.error()));
  if (*form == Kind::Object) {
    FieldSet seen;
    std::size_t after_previous = 0;
    for (;;) {
      auto key = cursor.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      const std::size_t index = shape.find(**key, after_previous);
      after_previous = index + 1;
      if (index == shape.fields.size() && shape.deny_unknown) {
        std::vector<std::string_view> names;
        for (const Field& field : shape.fields) names.push_back(field.name);
        return std::unexpected(cursor.error(unknown_field_message(**key, names)));
      }
      if (index == shape.fields.size()) {
        if (auto status = cursor.skip_value(); !status) return status;
        continue;
      }
      if (seen.contains(index)) {
        cursor.skip_whitespace();
        return std::unexpected(cursor.error(duplicate_field_message(shape.fields[index].name)));
      }
      seen.insert(index);
      if (Status status = read_field(index, cursor); !status) return status;
    }
    if (auto status = cursor.end_object(); !status) return status;
    if (auto missing = seen.first_missing(shape)) {
      return std::unexpected(cursor.error(missing_field_message(shape.fields[*missing].name)));
    }
    return {};
  }
  std::size_t count = 0;
  for (; count < shape.fields.size(); ++count) {
    auto more = cursor.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (Status status = read_field(count, cursor); !status) return status;
  }
  while (shape.skip_extra_elements && count == shape.fields.size()) {
    auto more = cursor.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto status = cursor.skip_value(); !status) return status;
  }
  if (auto status = cursor.end_array(); !status) return status;
  if (count < shape.min_elements()) {
    return std::unexpected(cursor.error(
        invalid_length_message(count, fmt::format("{} with {} elements", shape.name, shape.fields.size()))));
  }
  return {};
}

// Reads a word naming one of the variants and gives its index; any other word fails with
// "unknown variant `w`, expected ...".
template <JsonCursor C>
Result<std::size_t> read_variant(C& cursor, std::span<const std::string_view> variants,
                                 std::string_view expected = "a string") {
  auto word = cursor.read_string_view(expected);
  if (!word) return std::unexpected(std::move(word.error()));
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == *word) return i;
  }
  return std::unexpected(cursor.error(unknown_variant_message(*word, variants)));
}

namespace detail {
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_text_map : std::false_type {};
template <typename T, typename Cmp, typename A>
struct is_text_map<std::map<std::string, T, Cmp, A>> : std::true_type {};
template <typename T, typename H, typename E, typename A>
struct is_text_map<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};
template <typename T>
struct is_std_optional : std::false_type {};
template <typename T>
struct is_std_optional<std::optional<T>> : std::true_type {};

template <typename T>
Status assign(Result<T>&& result, T& out) {
  if (!result) return std::unexpected(std::move(result.error()));
  out = std::move(*result);
  return {};
}
}  // namespace detail

// Reads "a sequence", calling read_element() with the cursor before each element.
template <JsonCursor C, typename ReadElement>
Status read_elements(C& cursor, ReadElement&& read_element) {
  if constexpr (requires { cursor.template take_empty<'[', ']'>(); }) {
    if (cursor.template take_empty<'[', ']'>()) return {};
  }
  if (auto status = cursor.begin_array("a sequence"); !status) return status;
  for (;;) {
    auto more = cursor.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (Status status = read_element(); !status) return status;
  }
  return cursor.end_array();
}

// Reads "a map", calling read_entry(key) with the cursor before each entry's value.
template <JsonCursor C, typename ReadEntry>
Status read_entries(C& cursor, ReadEntry&& read_entry) {
  if constexpr (requires { cursor.template take_empty<'{', '}'>(); }) {
    if (cursor.template take_empty<'{', '}'>()) return {};
  }
  if (auto status = cursor.begin_object("a map"); !status) return status;
  for (;;) {
    auto key = cursor.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    // The key is copied: reading the value may move the text it points into.
    if (Status status = read_entry(std::string(**key)); !status) return status;
  }
  return cursor.end_object();
}

// Reads null as an empty out, or else the value through read(out.emplace()).
template <JsonCursor C, typename T, typename Read>
Status read_nullable(C& cursor, std::optional<T>& out, Read&& read) {
  auto is_null = cursor.read_null_if_present();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (*is_null) {
    out.reset();
    return {};
  }
  return read(out.emplace());
}

// Reads the next value into out: bool ("a boolean"), std::string ("a string"), unsigned integers
// ("u64", "u32", "u16", "u8"), std::int64_t ("i64"), double ("f64"), nlohmann::json (any value),
// std::optional (null is empty), std::vector ("a sequence"), maps with text keys ("a map"; a repeated
// key keeps its last value). Other types supply `Status read_json(Cursor&, T&)` beside their definition.
template <JsonCursor C, typename T>
Status read_into(C& cursor, T& out) {
  if constexpr (std::same_as<T, bool>) {
    return detail::assign(cursor.read_bool(), out);
  } else if constexpr (std::same_as<T, std::string>) {
    auto text = cursor.read_string_view();
    if (!text) return std::unexpected(std::move(text.error()));
    out.assign(*text);
    return {};
  } else if constexpr (std::same_as<T, std::uint64_t>) {
    return detail::assign(cursor.read_u64(), out);
  } else if constexpr (std::same_as<T, std::uint32_t>) {
    return detail::assign(cursor.read_u32(), out);
  } else if constexpr (std::same_as<T, std::uint16_t>) {
    return detail::assign(cursor.read_u16(), out);
  } else if constexpr (std::same_as<T, std::uint8_t>) {
    return detail::assign(cursor.read_u8(), out);
  } else if constexpr (std::same_as<T, std::int64_t>) {
    return detail::assign(cursor.read_i64(), out);
  } else if constexpr (std::same_as<T, double>) {
    return detail::assign(cursor.read_f64(), out);
  } else if constexpr (std::same_as<T, nlohmann::json>) {
    return detail::assign(cursor.read_value(), out);
  } else if constexpr (detail::is_std_optional<T>::value) {
    return read_nullable(cursor, out, [&](auto& value) { return read_into(cursor, value); });
  } else if constexpr (detail::is_vector<T>::value) {
    out.clear();
    return read_elements(cursor, [&] { return read_into(cursor, out.emplace_back()); });
  } else if constexpr (detail::is_text_map<T>::value) {
    out.clear();
    return read_entries(cursor, [&](std::string name) -> Status {
      typename T::mapped_type value{};
      if (auto status = read_into(cursor, value); !status) return status;
      out.insert_or_assign(std::move(name), std::move(value));
      return {};
    });
  } else {
    return read_json(cursor, out);
  }
}

}  // namespace kestrova::json
