// IndexEntry: the hashable form of an indexed JSON scalar, under which the value indexes file record keys.
// Equality treats every NaN as equal and -0.0 as 0.0, and the hash agrees with it; hashes use a
// per-process random seed and never leave the process. An entry hashes itself once, when it is made: the
// value index hashes the same entry for grouping, for its shard and for its bucket. Plain value type;
// hashing is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace kestrova::value_types {

class IndexEntry {
 public:
  // The variant numbers that hashing uses.
  enum class Kind : std::uint8_t { StringEntry = 0, NumberEntry = 1, FloatEntry = 2, BoolEntry = 3, NullEntry = 4 };

  // Longest text an entry holds; longer strings are not indexed.
  static constexpr std::size_t kMaxStringBytes = 4096;

  static IndexEntry string_entry(std::string text) { return IndexEntry(Payload(std::in_place_index<0>, std::move(text))); }
  // A string entry when the text is at most kMaxStringBytes long; nothing for a longer one.
  static std::optional<IndexEntry> indexed_string(std::string text);
  static IndexEntry number_entry(std::int64_t value) { return IndexEntry(Payload(std::in_place_index<1>, value)); }
  static IndexEntry float_entry(double value) { return IndexEntry(Payload(std::in_place_index<2>, value)); }
  static IndexEntry bool_entry(bool value) { return IndexEntry(Payload(std::in_place_index<3>, value)); }
  static IndexEntry null_entry() { return IndexEntry(Payload(std::in_place_index<4>)); }

  // The entry of a JSON value: null and booleans as such, an integer within the signed 64-bit range as
  // NumberEntry, any other number (larger unsigned integers included) as FloatEntry, a string of at most
  // kMaxStringBytes as StringEntry; nothing for longer strings, arrays and objects.
  static std::optional<IndexEntry> from_json(const nlohmann::json& value);
  // The same for a value the caller gives up: a string's text is moved into the entry, not copied.
  static std::optional<IndexEntry> from_json(nlohmann::json&& value);

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const std::string* text() const { return std::get_if<std::string>(&payload_); }
  std::optional<std::int64_t> number() const;
  std::optional<double> floating() const;
  std::optional<bool> boolean() const;

  // The variant name with the payload in parentheses: StringEntry("a"), NumberEntry(1), FloatEntry(1.0),
  // BoolEntry(true), NullEntry.
  std::string debug_string() const;

  friend bool operator==(const IndexEntry& a, const IndexEntry& b);

 private:
  // Alternatives in variant-number order.
  using Payload = std::variant<std::string, std::int64_t, double, bool, std::monostate>;
  explicit IndexEntry(Payload&& payload) : hash_(hash_of(payload)), payload_(std::move(payload)) {}
  static std::size_t hash_of(const Payload& payload);
  std::size_t hash_;
  Payload payload_;

  friend struct IndexEntryHash;
};

// Cheap and never throwing, so hash maps keep no hash of their own beside the entry.
struct IndexEntryHash {
  std::size_t operator()(const IndexEntry& entry) const noexcept { return entry.hash_; }
};

}  // namespace kestrova::value_types

template <>
struct std::hash<kestrova::value_types::IndexEntry> : kestrova::value_types::IndexEntryHash {};
