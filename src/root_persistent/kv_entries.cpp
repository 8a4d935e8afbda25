/*
 * Builds the leading bytes of a value-index key from a field hash and a JSON value; append_key
 * then adds the record key. With the record key last, the records that hold one value in one field
 * are neighbours and a scan on the prefix finds them. kv_entry_field_hash reads the hash back from
 * bytes 1 to 4.
 */
#include "src/root_persistent/kv_entries.hpp"

#include "kestrova_external_utils/json/writer.hpp"
#include "src/root_persistent/layout.hpp"

namespace kestrova::root_persistent::layout {
namespace {

std::uint8_t json_kind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return 0;
    case nlohmann::json::value_t::boolean:
      return 1;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return 2;
    case nlohmann::json::value_t::string:
      return 3;
    case nlohmann::json::value_t::array:
      return 4;
    default:
      return 5;
  }
}

void append_u32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  const auto be = u32_bytes(value);
  bytes.insert(bytes.end(), be.begin(), be.end());
}

}  // namespace

std::vector<std::uint8_t> framed_kv_prefix(std::uint32_t hash, const nlohmann::json& value) {
  std::string text;
  if (!json::write_value(text, value)) text.clear();
  std::vector<std::uint8_t> prefix;
  // The fixed part is 1 + 4 + 1 + 4 = 10 bytes; the extra kKeyBytes lets append_key add the record
  // key without reallocating.
  prefix.reserve(10 + text.size() + kKeyBytes);
  prefix.push_back(0x01);
  append_u32(prefix, hash);
  prefix.push_back(json_kind(value));
  // The length comes before the text so that the prefix for 1 does not also match the entries for
  // 12, whose lengths differ.
  append_u32(prefix, static_cast<std::uint32_t>(text.size()));
  prefix.insert(prefix.end(), text.begin(), text.end());
  return prefix;
}

void append_key(std::vector<std::uint8_t>& bytes, Key key) {
  const auto be = key_bytes(key);
  bytes.insert(bytes.end(), be.begin(), be.end());
}

std::uint32_t field_hash(std::string_view name) { return hash_to_u32(name); }

std::optional<std::uint32_t> kv_entry_field_hash(std::span<const std::uint8_t> entry) {
  if (entry.size() < 5) return std::nullopt;
  return (std::uint32_t{entry[1]} << 24) | (std::uint32_t{entry[2]} << 16) | (std::uint32_t{entry[3]} << 8) |
         std::uint32_t{entry[4]};
}

}  // namespace kestrova::root_persistent::layout
