#include "src/monotonic_counter/metadata.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kestrova::monotonic_counter {
namespace {

using functions::IoError;
using functions::IoErrorKind;
using functions::IoResult;
using nlohmann::json;

IoError invalid(std::string text) { return IoError::of(IoErrorKind::InvalidData, std::move(text)); }

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::string: return fmt::format("string {}", value.dump());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

template <typename T>
IoResult<T> read_unsigned(const json& value, std::string_view type_name) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<T>::max()) {
      return std::unexpected(invalid(fmt::format("invalid value: integer `{}`, expected {}", number, type_name)));
    }
    return static_cast<T>(number);
  }
  if (value.is_number_integer()) {
    return std::unexpected(invalid(fmt::format("invalid value: {}, expected {}", describe(value), type_name)));
  }
  return std::unexpected(invalid(fmt::format("invalid type: {}, expected {}", describe(value), type_name)));
}

IoResult<Metadata> from_values(const json& version, const json& node_id, const json& reserved_until) {
  Metadata metadata;
  auto v = read_unsigned<std::uint8_t>(version, "u8");
  if (!v) return std::unexpected(v.error());
  auto n = read_unsigned<std::uint16_t>(node_id, "u16");
  if (!n) return std::unexpected(n.error());
  auto r = read_unsigned<std::uint64_t>(reserved_until, "u64");
  if (!r) return std::unexpected(r.error());
  return Metadata{*v, *n, *r};
}

}  // namespace

std::string write_metadata(const Metadata& metadata) {
  return fmt::format(R"({{"version":{},"node_id":{},"reserved_until":{}}})", metadata.version,
                     metadata.node_id, metadata.reserved_until);
}

IoResult<Metadata> read_metadata(std::string_view text) {
  // A repeated key at the top level is refused; the parser itself would silently keep the last one.
  std::optional<std::string> duplicate;
  std::vector<std::string> seen;
  const json::parser_callback_t watch_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (const auto& earlier : seen) {
        if (earlier == key && !duplicate) duplicate = key;
      }
      seen.push_back(key);
    }
    return true;
  };
  json document;
  try {
    document = json::parse(text.begin(), text.end(), watch_keys);
  } catch (const json::exception& failure) {
    return std::unexpected(invalid(failure.what()));
  }
  static constexpr std::array<std::string_view, 3> kFields = {"version", "node_id", "reserved_until"};
  if (document.is_array()) {
    if (document.size() != kFields.size()) {
      return std::unexpected(invalid(fmt::format("invalid length {}, expected struct Metadata with 3 elements",
                                                 document.size())));
    }
    return from_values(document[0], document[1], document[2]);
  }
  if (!document.is_object()) {
    return std::unexpected(invalid(fmt::format("invalid type: {}, expected struct Metadata", describe(document))));
  }
  if (duplicate && std::find(kFields.begin(), kFields.end(), *duplicate) != kFields.end()) {
    return std::unexpected(invalid(fmt::format("duplicate field `{}`", *duplicate)));
  }
  for (std::string_view field : kFields) {
    if (!document.contains(field)) return std::unexpected(invalid(fmt::format("missing field `{}`", field)));
  }
  return from_values(document["version"], document["node_id"], document["reserved_until"]);
}

}  // namespace kestrova::monotonic_counter
