/*
 * Turns JSON scalars into tagged entries that carry their hash, compares them and prints them.
 * Both from_json overloads send strings through indexed_string, where the length limit is applied,
 * and the other scalars to their factories. The constructor takes the hash before it moves the
 * payload away. Equality and hash_of must change together, since entries that compare equal must
 * feed the same bytes to the hash.
 */
#include "src/value_types/index_entry.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/json/writer.hpp"
#include "src/value_types/seeded_hash.hpp"

namespace kestrova::value_types {
namespace {

// -0.0 and +0.0 share their bits after adding +0.0, and every NaN hashes as the canonical quiet NaN.
std::uint64_t float_bits(double value) {
  if (std::isnan(value)) return std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
  // Bits 0x8000000000000000 (-0.0) become 0 here; other values keep theirs.
  return std::bit_cast<std::uint64_t>(value + 0.0);
}

// Plain == is false for NaN against itself, so a NaN entry could never be found again in a hash
// map.
bool floats_equal(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

std::optional<IndexEntry> IndexEntry::from_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return null_entry();
    case nlohmann::json::value_t::boolean:
      return bool_entry(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return number_entry(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto unsigned_value = value.get<std::uint64_t>();
      // 9223372036854775807 still becomes a NumberEntry, so 5 gives the same entry whether the
      // JSON value holds it signed or unsigned.
      if (unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return number_entry(static_cast<std::int64_t>(unsigned_value));
      }
      // Rounding can merge neighbours: 9223372036854775808 and 9223372036854775809 both become
      // 2^63 and so share one entry.
      return float_entry(static_cast<double>(unsigned_value));
    }
    case nlohmann::json::value_t::number_float:
      return float_entry(value.get<double>());
    case nlohmann::json::value_t::string:
      return indexed_string(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::optional<IndexEntry> IndexEntry::from_json(nlohmann::json&& value) {
  if (!value.is_string()) return from_json(std::as_const(value));
  // The text leaves the caller's value even when it proves too long and nothing is returned,
  // because the parameter takes it before the length test.
  return indexed_string(std::move(value.get_ref<std::string&>()));
}

std::optional<IndexEntry> IndexEntry::indexed_string(std::string text) {
  // The limit counts bytes, not characters, and is inclusive: 4096 bytes pass, 4097 do not.
  if (text.size() > kMaxStringBytes) return std::nullopt;
  return string_entry(std::move(text));
}

std::optional<std::int64_t> IndexEntry::number() const {
  if (const auto* v = std::get_if<std::int64_t>(&payload_)) return *v;
  return std::nullopt;
}

std::optional<double> IndexEntry::floating() const {
  if (const auto* v = std::get_if<double>(&payload_)) return *v;
  return std::nullopt;
}

std::optional<bool> IndexEntry::boolean() const {
  if (const auto* v = std::get_if<bool>(&payload_)) return *v;
  return std::nullopt;
}

std::string IndexEntry::debug_string() const {
  switch (kind()) {
    case Kind::StringEntry:
      return fmt::format("StringEntry({})", errors::debug_quoted(*text()));
    case Kind::NumberEntry:
      return fmt::format("NumberEntry({})", *number());
    case Kind::FloatEntry: {
      const double value = *floating();
      // NaN and the infinities get fixed words, so format_f64 receives finite values only.
      if (std::isnan(value)) return "FloatEntry(NaN)";
      if (std::isinf(value)) return value > 0 ? "FloatEntry(inf)" : "FloatEntry(-inf)";
      return fmt::format("FloatEntry({})", json::format_f64(value));
    }
    case Kind::BoolEntry:
      return fmt::format("BoolEntry({})", *boolean());
    case Kind::NullEntry:
      break;
  }
  return "NullEntry";
}

bool operator==(const IndexEntry& a, const IndexEntry& b) {
  // Different hashes prove inequality without reading long strings; equal hashes prove nothing, so
  // the payloads are still compared. The kind test also makes the dereferences below valid.
  if (a.hash_ != b.hash_ || a.kind() != b.kind()) return false;
  if (a.kind() == IndexEntry::Kind::FloatEntry) return floats_equal(*a.floating(), *b.floating());
  return a.payload_ == b.payload_;
}

std::size_t IndexEntry::hash_of(const Payload& payload) {
  // One pass over the payload, seeded apart per kind so that equal bits of different kinds differ.
  const std::uint64_t seed = process_hash_seed() + (payload.index() + 1) * 0x9E3779B97F4A7C15ULL;
  // The cast holds only while the order of the Payload alternatives matches the numbers in Kind.
  switch (static_cast<Kind>(payload.index())) {
    case Kind::StringEntry: {
      const std::string& text = std::get<std::string>(payload);
      return static_cast<std::size_t>(XXH3_64bits_withSeed(text.data(), text.size(), seed));
    }
    case Kind::NumberEntry: {
      const std::int64_t value = std::get<std::int64_t>(payload);
      return static_cast<std::size_t>(XXH3_64bits_withSeed(&value, sizeof value, seed));
    }
    case Kind::FloatEntry: {
      // NumberEntry 0 and FloatEntry 0.0 both feed eight zero bytes, and only their seeds keep
      // them apart.
      const std::uint64_t bits = float_bits(std::get<double>(payload));
      return static_cast<std::size_t>(XXH3_64bits_withSeed(&bits, sizeof bits, seed));
    }
    case Kind::BoolEntry: {
      const std::uint8_t value = std::get<bool>(payload) ? 1 : 0;
      return static_cast<std::size_t>(XXH3_64bits_withSeed(&value, 1, seed));
    }
    case Kind::NullEntry:
      break;
  }
  // With no bytes to read, the result depends on the seed alone, so all null entries share one
  // hash.
  return static_cast<std::size_t>(XXH3_64bits_withSeed(nullptr, 0, seed));
}

}  // namespace kestrova::value_types
