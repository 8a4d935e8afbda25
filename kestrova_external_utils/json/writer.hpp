// The compact JSON writer: appends JSON text straight into a caller's std::string, with no white space
// between tokens. Strings are escaped byte by byte (quote, backslash, the short escapes for 0x08 0x09 0x0A
// 0x0C 0x0D, "\u00xx" in lowercase hex for other bytes below 0x20; every other byte unchanged), doubles are
// written in their shortest round-trip form with a fixed layout ("1.0", "0.001234", "1e-7", "1.234e33"),
// and object members in ascending byte order of their keys. Stateless functions; callable from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/json/error.hpp"

namespace kestrova::json {

void write_null(std::string& out);
void write_bool(std::string& out, bool value);
void write_u64(std::string& out, std::uint64_t value);
void write_i64(std::string& out, std::int64_t value);
// Fails, writing nothing, when the value is NaN or infinite: JSON has no text for them.
Status write_f64(std::string& out, double value);
void write_string(std::string& out, std::string_view value);
// Fails on a non-finite double or a value kind JSON text cannot hold (binary, discarded); out then holds
// a partial text that the caller discards.
Status write_value(std::string& out, const nlohmann::json& value);

// The whole value as compact text.
Result<std::string> to_text(const nlohmann::json& value);

// The text write_f64 writes for a finite value.
std::string format_f64(double value);

// Writes the JSON form of a payload: texts, booleans, integers, doubles, nlohmann values, optionals
// (null when empty), ranges (arrays) and maps with text keys (objects, in the map's iteration order).
// Any other type supplies `Status write_json(std::string&, const T&)` beside its own definition, found
// by argument-dependent lookup.
template <typename T>
Status write_any(std::string& out, const T& value);

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
concept TextLike = std::convertible_to<const T&, std::string_view>;
template <typename T>
concept MapWithTextKeys = std::ranges::input_range<T> && requires { typename T::key_type; typename T::mapped_type; } &&
                          std::convertible_to<const typename T::key_type&, std::string_view>;
}  // namespace detail

template <typename T>
Status write_any(std::string& out, const T& value) {
  if constexpr (std::same_as<T, nlohmann::json>) {
    return write_value(out, value);
  } else if constexpr (std::same_as<T, bool>) {
    write_bool(out, value);
  } else if constexpr (std::integral<T> && std::is_unsigned_v<T>) {
    write_u64(out, value);
  } else if constexpr (std::integral<T>) {
    write_i64(out, value);
  } else if constexpr (std::floating_point<T>) {
    return write_f64(out, static_cast<double>(value));
  } else if constexpr (detail::TextLike<T>) {
    write_string(out, std::string_view(value));
  } else if constexpr (detail::is_optional<T>::value) {
    if (!value) {
      write_null(out);
      return {};
    }
    return write_any(out, *value);
  } else if constexpr (detail::MapWithTextKeys<T>) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, std::string_view(key));
      out.push_back(':');
      if (auto status = write_any(out, member); !status) return status;
    }
    out.push_back('}');
  } else if constexpr (std::ranges::input_range<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      if (auto status = write_any(out, element); !status) return status;
    }
    out.push_back(']');
  } else {
    return write_json(out, value);
  }
  return {};
}

}  // namespace kestrova::json
