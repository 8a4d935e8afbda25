/*
 * Walks a parsed JSON tree by moving one pointer, next_, from value to value. Scalar reads, skips
 * and copies consume what next_ points at by setting it to null; the begin calls push a frame for
 * the container, and next_key or next_element then points next_ at a child for the following read.
 * The end calls pop that frame, so the parent's iteration resumes where it stopped. Calls that
 * step through or close a container use the innermost frame and need a successful begin before
 * them.
 */
#include "kestrova_external_utils/json/value_cursor.hpp"

#include <limits>

namespace kestrova::json {
namespace {

using Type = nlohmann::json::value_t;

// Words the found value for invalid type messages. Binary and discarded values, which JSON text
// cannot express, share the fallback after the switch.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case Type::null: return describe_null();
    case Type::boolean: return describe_bool(value.get<bool>());
    case Type::number_unsigned: return describe_unsigned(value.get<std::uint64_t>());
    case Type::number_integer: return describe_signed(value.get<std::int64_t>());
    case Type::number_float: return describe_float(value.get<double>());
    case Type::string: return describe_string(value.get_ref<const std::string&>());
    case Type::array: return describe_sequence();
    case Type::object: return describe_map();
    case Type::binary:
    case Type::discarded: break;
  }
  return "byte array";
}

}  // namespace

// Leaves next_ set, so the value can still be read afterwards. The three number storage types all
// give Kind::Number.
Result<Kind> ValueCursor::peek_kind() {
  if (next_ == nullptr) return std::unexpected(error("EOF while parsing a value"));
  switch (next_->type()) {
    case Type::null: return Kind::Null;
    case Type::boolean: return Kind::Bool;
    case Type::number_unsigned:
    case Type::number_integer:
    case Type::number_float: return Kind::Number;
    case Type::string: return Kind::String;
    case Type::array: return Kind::Array;
    case Type::object: return Kind::Object;
    case Type::binary:
    case Type::discarded: break;
  }
  return std::unexpected(error("expected value"));
}

// Consumes the value whatever its kind, containers included. It also accepts a null next_, which
// lets the readers send "nothing to read" and "wrong kind" through the same call.
Error ValueCursor::invalid_type(std::string_view expected) {
  if (next_ == nullptr) return error("EOF while parsing a value");
  const nlohmann::json& value = *next_;
  next_ = nullptr;
  return error(invalid_type_message(describe(value), expected));
}

Result<bool> ValueCursor::read_bool(std::string_view expected) {
  if (next_ == nullptr || !next_->is_boolean()) return std::unexpected(invalid_type(expected));
  const bool value = next_->get<bool>();
  next_ = nullptr;
  return value;
}

Result<std::string_view> ValueCursor::read_string_view(std::string_view expected) {
  if (next_ == nullptr || !next_->is_string()) return std::unexpected(invalid_type(expected));
  // The reference points at the string stored in the document, so the view outlasts later calls on
  // this cursor and lives as long as that string stays unchanged.
  const std::string& value = next_->get_ref<const std::string&>();
  next_ = nullptr;
  return std::string_view(value);
}

Result<std::string> ValueCursor::read_string(std::string_view expected) {
  auto text = read_string_view(expected);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

template <typename T>
Result<T> ValueCursor::read_unsigned(std::string_view expected) {
  if (next_ == nullptr) return std::unexpected(invalid_type(expected));
  const nlohmann::json& value = *next_;
  // This test must come first, because is_number_integer is also true for unsigned storage. With T
  // as std::uint8_t, 300 exceeds 255 and gives an invalid value error, while 255 passes.
  if (value.is_number_unsigned()) {
    next_ = nullptr;
    const auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) {
      return std::unexpected(error(invalid_value_message(describe_unsigned(n), expected)));
    }
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    next_ = nullptr;
    const auto n = value.get<std::int64_t>();
    // Signed storage may still hold a non-negative number, which is accepted. The sign is tested
    // before the cast: -1 would become 18446744073709551615, which is not above the 64-bit maximum
    // and would pass for u64.
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) {
      return std::unexpected(error(invalid_value_message(describe_signed(n), expected)));
    }
    return static_cast<T>(n);
  }
  // Floats end here too, even whole ones such as 1.0. next_ is still set, since invalid_type needs
  // the value to describe it.
  return std::unexpected(invalid_type(expected));
}

Result<std::uint64_t> ValueCursor::read_u64(std::string_view expected) { return read_unsigned<std::uint64_t>(expected); }
Result<std::uint32_t> ValueCursor::read_u32(std::string_view expected) { return read_unsigned<std::uint32_t>(expected); }
Result<std::uint16_t> ValueCursor::read_u16(std::string_view expected) { return read_unsigned<std::uint16_t>(expected); }
Result<std::uint8_t> ValueCursor::read_u8(std::string_view expected) { return read_unsigned<std::uint8_t>(expected); }

Result<std::int64_t> ValueCursor::read_i64(std::string_view expected) {
  if (next_ == nullptr) return std::unexpected(invalid_type(expected));
  const nlohmann::json& value = *next_;
  if (value.is_number_unsigned()) {
    next_ = nullptr;
    const auto n = value.get<std::uint64_t>();
    // 9223372036854775807 still fits; one more is refused here, before the cast could change its
    // value.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(error(invalid_value_message(describe_unsigned(n), expected)));
    }
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) {
    next_ = nullptr;
    return value.get<std::int64_t>();
  }
  return std::unexpected(invalid_type(expected));
}

Result<double> ValueCursor::read_f64(std::string_view expected) {
  // Integers are accepted as well and converted, so those beyond 2^53 may be rounded to the
  // nearest double.
  if (next_ == nullptr || !next_->is_number()) return std::unexpected(invalid_type(expected));
  const double value = next_->get<double>();
  next_ = nullptr;
  return value;
}

Result<bool> ValueCursor::read_null_if_present() {
  // With nothing left to read this gives false rather than an error; the read that follows then
  // reports the end of input.
  if (next_ == nullptr || !next_->is_null()) return false;
  next_ = nullptr;
  return true;
}

void ValueCursor::open(const nlohmann::json& container) {
  // Clearing next_ does not affect container, which refers to the document's own value and not to
  // the pointer.
  next_ = nullptr;
  Frame frame{&container, {}, 0};
  if (container.is_object()) frame.member = container.get_ref<const nlohmann::json::object_t&>().begin();
  frames_.push_back(frame);
}

Status ValueCursor::begin_object(std::string_view expected) {
  if (next_ == nullptr || !next_->is_object()) return std::unexpected(invalid_type(expected));
  open(*next_);
  return {};
}

Result<std::optional<std::string_view>> ValueCursor::next_key() {
  Frame& frame = frames_.back();
  if (frame.member == frame.container->get_ref<const nlohmann::json::object_t&>().end()) return std::nullopt;
  // Key and value are bound by reference to the map's entry, so both remain valid after the
  // iterator moves on.
  const auto& [key, value] = *frame.member;
  ++frame.member;
  next_ = &value;
  return std::optional<std::string_view>(key);
}

Status ValueCursor::end_object() {
  // Members not yet visited are dropped without an error, unlike the elements in end_array.
  frames_.pop_back();
  return {};
}

Status ValueCursor::begin_array(std::string_view expected) {
  if (next_ == nullptr || !next_->is_array()) return std::unexpected(invalid_type(expected));
  open(*next_);
  return {};
}

Result<bool> ValueCursor::next_element() {
  Frame& frame = frames_.back();
  if (frame.index >= frame.container->size()) return false;
  next_ = &(*frame.container)[frame.index++];
  return true;
}

Status ValueCursor::end_array() {
  const Frame& frame = frames_.back();
  // An array of three with two elements taken has index 2, so it fails here and its frame stays
  // open.
  if (frame.index < frame.container->size()) return std::unexpected(error("trailing characters"));
  frames_.pop_back();
  return {};
}

Result<Kind> ValueCursor::begin_object_or_array(std::string_view expected) {
  if (next_ == nullptr || !(next_->is_object() || next_->is_array())) return std::unexpected(invalid_type(expected));
  const Kind kind = next_->is_object() ? Kind::Object : Kind::Array;
  open(*next_);
  return kind;
}

Status ValueCursor::skip_value() {
  next_ = nullptr;
  return {};
}

Result<nlohmann::json> ValueCursor::read_value() {
  if (next_ == nullptr) return std::unexpected(error("EOF while parsing a value"));
  // A deep copy, because the cursor only has const access to the document.
  nlohmann::json value = *next_;
  next_ = nullptr;
  return value;
}

}  // namespace kestrova::json
