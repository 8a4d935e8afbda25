// A pull cursor over JSON text (strict RFC 8259): callers read a document value by value, straight from the
// text, and every failure carries the line and column where the reader stopped. It is the base of the
// strict record readers (see record.hpp) and of parse(). Nesting is limited to kMaxDepth levels of arrays
// and objects, checked without recursion. A cursor is single-threaded; the text must outlive it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/json/error.hpp"
#include "kestrova_external_utils/json/string_scan.hpp"

namespace kestrova::json {

// Arrays and objects nest at most this deep; opening one more level fails with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 127;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// What reading a whole value into a document does with an object key that occurs twice.
enum class DuplicateKeys : std::uint8_t { KeepLast, Fail };

class TextCursor {
 public:
  explicit TextCursor(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::KeepLast)
      : text_(text), duplicates_(duplicates) {}
  TextCursor(const TextCursor&) = delete;
  TextCursor& operator=(const TextCursor&) = delete;

  // The kind of the next value, which stays unread.
  Result<Kind> peek_kind();

  // Scalar reads. A value of another kind fails with "invalid type: {found}, expected {expected}"; an
  // integer outside the target type with "invalid value: integer `n`, expected {expected}". The reads
  // that every request makes many times are inlined where they are called: compact text takes no call.
  [[gnu::always_inline]] Result<bool> read_bool(std::string_view expected = "a boolean") {
    if (const int word = take_bool_literal(); word >= 0) return word == 1;
    return read_bool_in_full(expected);
  }
  Result<std::string> read_string(std::string_view expected = "a string");
  // As read_string; the view stays valid until the next call on this cursor.
  [[gnu::always_inline]] Result<std::string_view> read_string_view(std::string_view expected = "a string") {
    std::string_view text;
    if (take_plain_string(text)) return text;
    return read_string_view_in_full(expected);
  }
  Result<std::uint64_t> read_u64(std::string_view expected = "u64");
  Result<std::uint32_t> read_u32(std::string_view expected = "u32");
  Result<std::uint16_t> read_u16(std::string_view expected = "u16");
  Result<std::uint8_t> read_u8(std::string_view expected = "u8");
  Result<std::int64_t> read_i64(std::string_view expected = "i64");
  Result<double> read_f64(std::string_view expected = "f64");
  // Reads a null and gives true, or leaves any other value unread and gives false.
  Result<bool> read_null_if_present() {
    // A value that cannot be null is left as the full read leaves it: past the colon and white space.
    if (const std::size_t start = value_start(); start < text_.size() && text_[start] != 'n') {
      took_value(start);
      return false;
    }
    return read_null_if_present_in_full();
  }

  // Objects: begin_object, then next_key until it gives nothing (the closing brace is then next), reading
  // exactly one value after each key, then end_object. The key view stays valid until the next call.
  Status begin_object(std::string_view expected);
  [[gnu::always_inline]] Result<std::optional<std::string_view>> next_key() {
    std::string_view key;
    if (take_plain_key(key)) return std::optional<std::string_view>(key);
    return next_key_in_full();
  }
  Status end_object();
  // Reads the next member's key when it is exactly `name` (plain ASCII without quotes or backslashes)
  // written plainly, as next_key would read it (the colon after it stays pending); anything else is left
  // for next_key.
  bool take_key_named(std::string_view name) {
    const std::size_t quote = key_quote();
    if (quote == std::string_view::npos) return false;
    const std::size_t close = quote + 1 + name.size();
    if (close >= text_.size() || text_[close] != '"' ||
        !string_scan::same_bytes(text_.substr(quote + 1, name.size()), name)) {
      return false;
    }
    took_key(close);
    return true;
  }

  // Arrays: begin_array, then next_element until it gives false, reading one value after each true, then
  // end_array. end_array also fails, with "trailing characters", when elements remain unread.
  Status begin_array(std::string_view expected);
  Result<bool> next_element();
  Status end_array();

  // Reads an empty container written as "[]" (or "{}" with Close '}') and tells whether it did; anything
  // else is left unread. The same as begin_array, next_element and end_array on those two bytes.
  template <char Open, char Close>
  bool take_empty() {
    const std::size_t start = value_start();
    if (depth_ >= kMaxDepth || start >= text_.size() || text_.size() - start < 2 || text_[start] != Open ||
        text_[start + 1] != Close) {
      return false;
    }
    took_value(start + 2);
    return true;
  }

  // Opens whichever of an object or an array comes next and tells which; anything else is an invalid type.
  Result<Kind> begin_object_or_array(std::string_view expected);

  // Skips the next value, whatever its shape.
  Status skip_value();
  // Reads the next value, whatever its shape, into a document (key-sorted objects).
  Result<nlohmann::json> read_value();
  // Checks and skips the next value and gives its text exactly as written (a view into the input).
  Result<std::string_view> read_raw();
  // Succeeds when only white space remains; otherwise "trailing characters".
  Status finish();

  // Builds "invalid type: {found}, expected {expected}" for the next value, consuming it when it is a
  // scalar (a malformed scalar gives its syntax error instead). Brackets stay unread.
  Error invalid_type(std::string_view expected);
  // Inline: it runs before every key and value, and in compact text it mostly stops at once.
  void skip_whitespace() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  // An error at the current position.
  Error error(std::string message) const { return error_at(pos_, std::move(message)); }

 private:
  struct Number {
    enum class Type : std::uint8_t { Unsigned, Signed, Float } type;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  static constexpr bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

  // Compact text read inline: each take_* reads what the full read would read, with the same effect on
  // the cursor, when the text takes its plain form (no white space inside, a string without escapes or
  // bytes above 0x7F), and otherwise leaves the cursor as it was for the full read, which also reports
  // every error. A request's members nearly all take the plain form, and the call per member is then
  // spared.

  // The end of a plain string whose contents start at `from`: the index of its closing quote, or npos
  // when the text holds an escape, a control byte or a byte above 0x7F first, or ends.
  std::size_t plain_string_end(std::size_t from) const {
    const char* const base = text_.data();
    const std::size_t n = text_.size();
    std::size_t i = from;
    for (; n - i >= 8; i += 8) {
      if (const std::uint64_t marks = string_scan::attention_marks(string_scan::load_word(base + i))) {
        i += string_scan::first_marked(marks);
        return base[i] == '"' ? i : std::string_view::npos;
      }
    }
    for (; i < n; ++i) {
      const auto c = static_cast<unsigned char>(base[i]);
      if (c == '"') return i;
      if (c == '\\' || c < 0x20 || c >= 0x80) return std::string_view::npos;
    }
    return std::string_view::npos;
  }
  // Where the next value starts: past white space, and past the colon after a key (the colon still
  // pending from next_key); npos when that colon is missing, for the full read to report.
  std::size_t value_start() const {
    const char* const base = text_.data();
    const std::size_t n = text_.size();
    std::size_t i = pos_;
    if (pending_colon_) {
      while (i < n && is_space(base[i])) ++i;
      if (i >= n || base[i] != ':') return std::string_view::npos;
      ++i;
    }
    while (i < n && is_space(base[i])) ++i;
    return i;
  }
  // Moves past a value read inline, which ended just before `end`.
  void took_value(std::size_t end) {
    pos_ = end;
    pending_colon_ = false;
  }
  // A member's key; the colon after it stays pending, as after the full read.
  // Where the next member's key opens: its quote, past white space and the comma between members; npos
  // when the text goes on otherwise, for the full read.
  std::size_t key_quote() {
    skip_whitespace();
    std::size_t quote = pos_;
    if (!first_[depth_]) {
      if (quote >= text_.size() || text_[quote] != ',') return std::string_view::npos;
      ++quote;
    }
    if (quote >= text_.size() || text_[quote] != '"') return std::string_view::npos;
    return quote;
  }
  // Moves past a key read inline, whose closing quote stands at `close`.
  void took_key(std::size_t close) {
    first_[depth_] = false;
    pos_ = close + 1;
    pending_colon_ = true;
  }
  bool take_plain_key(std::string_view& key) {
    const std::size_t quote = key_quote();
    if (quote == std::string_view::npos) return false;
    const std::size_t end = plain_string_end(quote + 1);
    if (end == std::string_view::npos) return false;
    key = text_.substr(quote + 1, end - quote - 1);
    took_key(end);
    return true;
  }
  bool take_plain_string(std::string_view& text) {
    const std::size_t start = value_start();
    if (start >= text_.size() || text_[start] != '"') return false;
    const std::size_t end = plain_string_end(start + 1);
    if (end == std::string_view::npos) return false;
    text = text_.substr(start + 1, end - start - 1);
    took_value(end + 1);
    return true;
  }
  // 1 for true, 0 for false, -1 when the next value is not one of the two literals written out whole.
  int take_bool_literal() {
    const std::size_t start = value_start();
    if (start >= text_.size()) return -1;
    const std::string_view rest = text_.substr(start);
    if (rest.starts_with("true")) {
      took_value(start + 4);
      return 1;
    }
    if (rest.starts_with("false")) {
      took_value(start + 5);
      return 0;
    }
    return -1;
  }
  Result<bool> read_bool_in_full(std::string_view expected);
  Result<std::string_view> read_string_view_in_full(std::string_view expected);
  Result<std::optional<std::string_view>> next_key_in_full();
  Result<bool> read_null_if_present_in_full();

  Error error_at(std::size_t consumed, std::string message) const;
  // An error that counts the byte under the cursor as consumed.
  Error peek_error(std::string message) const;
  Status prepare_value();
  Status open_level();
  Result<Number> parse_number();
  Status scan_number(std::size_t& begin, bool& integral);
  Result<std::string_view> parse_string();
  Status parse_ident(std::string_view rest);
  Status parse_unicode_escape(std::size_t& i);
  Result<Number> read_number_value(std::string_view expected);
  template <typename T>
  Result<T> read_unsigned(std::string_view expected);
  template <bool Build>
  Status walk_value(nlohmann::json* slot);

  std::string_view text_;
  std::size_t pos_ = 0;
  DuplicateKeys duplicates_;
  bool pending_colon_ = false;
  std::size_t depth_ = 0;
  // Per open level of the pull interface: no element or member has been read yet.
  std::array<bool, kMaxDepth + 1> first_{};
  std::string scratch_;
};

}  // namespace kestrova::json
