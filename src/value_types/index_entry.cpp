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
  return std::bit_cast<std::uint64_t>(value + 0.0);
}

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
      if (unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return number_entry(static_cast<std::int64_t>(unsigned_value));
      }
      return float_entry(static_cast<double>(unsigned_value));
    }
    case nlohmann::json::value_t::number_float:
      return float_entry(value.get<double>());
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (text.size() > kMaxStringBytes) return std::nullopt;
      return string_entry(text);
    }
    default:
      return std::nullopt;
  }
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
  if (a.kind() != b.kind()) return false;
  if (a.kind() == IndexEntry::Kind::FloatEntry) return floats_equal(*a.floating(), *b.floating());
  return a.payload_ == b.payload_;
}

std::size_t IndexEntryHash::operator()(const IndexEntry& entry) const {
  XXH3_state_t state;
  XXH3_64bits_reset_withSeed(&state, process_hash_seed());
  const std::uint64_t number = static_cast<std::uint64_t>(entry.kind());
  XXH3_64bits_update(&state, &number, sizeof number);
  switch (entry.kind()) {
    case IndexEntry::Kind::StringEntry: {
      const std::string& text = *entry.text();
      const std::uint8_t end = 0xFF;
      XXH3_64bits_update(&state, text.data(), text.size());
      XXH3_64bits_update(&state, &end, 1);
      break;
    }
    case IndexEntry::Kind::NumberEntry: {
      const std::int64_t value = *entry.number();
      XXH3_64bits_update(&state, &value, sizeof value);
      break;
    }
    case IndexEntry::Kind::FloatEntry: {
      const std::uint64_t bits = float_bits(*entry.floating());
      XXH3_64bits_update(&state, &bits, sizeof bits);
      break;
    }
    case IndexEntry::Kind::BoolEntry: {
      const std::uint8_t value = *entry.boolean() ? 1 : 0;
      XXH3_64bits_update(&state, &value, 1);
      break;
    }
    case IndexEntry::Kind::NullEntry:
      break;
  }
  return static_cast<std::size_t>(XXH3_64bits_digest(&state));
}

}  // namespace kestrova::value_types
