// IndexValue: a record's value on its way to index work, either already parsed or still as the JSON text
// it was stored as (what replayed log records and unparsed bulk values carry). Index work holds one
// optional IndexValue per record key; the write-ahead log stores one optional text per key. Plain value
// type, freely copied and moved between threads.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/json/error.hpp"

namespace kestrova::value_types {

class IndexValue {
 public:
  struct Raw {
    std::string text;
    bool operator==(const Raw&) const = default;
  };

  static IndexValue parsed(nlohmann::json value) { return IndexValue(std::move(value)); }
  static IndexValue raw(std::string text) { return IndexValue(Raw{std::move(text)}); }

  bool is_parsed() const { return std::holds_alternative<nlohmann::json>(form_); }
  // The parsed value, or nullptr for the Raw form.
  const nlohmann::json* parsed_value() const { return std::get_if<nlohmann::json>(&form_); }
  // The unparsed text, or nullptr for the Parsed form.
  const std::string* raw_text() const {
    const Raw* raw = std::get_if<Raw>(&form_);
    return raw == nullptr ? nullptr : &raw->text;
  }

  // The value as JSON: a copy of the Parsed form, or the Raw text read by the JSON reader (its error,
  // with the reader's description, when the text is not one JSON document).
  json::Result<nlohmann::json> value() const;

  bool operator==(const IndexValue&) const = default;

 private:
  explicit IndexValue(std::variant<nlohmann::json, Raw> form) : form_(std::move(form)) {}
  std::variant<nlohmann::json, Raw> form_;
};

// For the index write-ahead log: absent stays absent, Raw gives its text unchanged, Parsed its compact
// JSON text. A Parsed value that JSON text cannot hold (a NaN or infinite number) fails with
// ValueParsingError after an ERROR log line.
Result<std::optional<std::string>> index_value_to_text(const std::optional<IndexValue>& value);

// When the log is read back: absent stays absent, a text becomes Raw.
std::optional<IndexValue> index_value_from_text(std::optional<std::string> text);

}  // namespace kestrova::value_types
