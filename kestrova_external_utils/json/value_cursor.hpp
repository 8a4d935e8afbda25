// A pull cursor over an already-parsed JSON value, with the same interface and error texts as TextCursor,
// so that one strict record reader (see record.hpp) serves both text and documents. Its errors carry no
// position. Single-threaded; the value must outlive the cursor and stay unchanged while it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/json/error.hpp"
#include "kestrova_external_utils/json/text_cursor.hpp"

namespace kestrova::json {

class ValueCursor {
 public:
  explicit ValueCursor(const nlohmann::json& root) : next_(&root) {}
  ValueCursor(const ValueCursor&) = delete;
  ValueCursor& operator=(const ValueCursor&) = delete;

  Result<Kind> peek_kind();
  Result<bool> read_bool(std::string_view expected = "a boolean");
  Result<std::string> read_string(std::string_view expected = "a string");
  Result<std::string_view> read_string_view(std::string_view expected = "a string");
  Result<std::uint64_t> read_u64(std::string_view expected = "u64");
  Result<std::uint32_t> read_u32(std::string_view expected = "u32");
  Result<std::uint16_t> read_u16(std::string_view expected = "u16");
  Result<std::uint8_t> read_u8(std::string_view expected = "u8");
  Result<std::int64_t> read_i64(std::string_view expected = "i64");
  Result<double> read_f64(std::string_view expected = "f64");
  Result<bool> read_null_if_present();

  Status begin_object(std::string_view expected);
  Result<std::optional<std::string_view>> next_key();
  Status end_object();

  Status begin_array(std::string_view expected);
  Result<bool> next_element();
  Status end_array();

  Result<Kind> begin_object_or_array(std::string_view expected);

  Status skip_value();
  Result<nlohmann::json> read_value();
  Status finish() { return {}; }

  Error invalid_type(std::string_view expected);
  void skip_whitespace() {}
  Error error(std::string message) const { return Error{std::move(message)}; }

 private:
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::object_t::const_iterator member;  // objects: the next member
    std::size_t index = 0;                            // arrays: the next element
  };

  template <typename T>
  Result<T> read_unsigned(std::string_view expected);
  void open(const nlohmann::json& container);

  // The value the next read consumes; null once it has been consumed.
  const nlohmann::json* next_;
  std::vector<Frame> frames_;
};

}  // namespace kestrova::json
