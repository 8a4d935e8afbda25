/*
 * Reads the JSON text of a subscription request into a SubscriptionRequest. json::read_record
 * walks the members and calls read_field with each one's index in kFields; the key has its own
 * reader because it may be null or as wide as 128 bits. The record is returned only after the
 * cursor confirms that nothing else follows it.
 */
#include "src/server/requests/sub/structure.hpp"

#include <algorithm>

#include "kestrova_external_utils/json/record.hpp"
#include "kestrova_external_utils/json/text_cursor.hpp"

namespace kestrova::server::requests::sub {
namespace {

using json::TextCursor;

// The order must match the case numbers in read_field. Without "key" the request follows every
// record, and without "persistent" it keeps the initial true.
constexpr json::Field kFields[] = {{"subscribe"}, {"store"},    {"keyspace"},          {"key", false},
                                   {"username"},  {"password"}, {"persistent", false}};
constexpr json::RecordShape kShape{"struct SubscriptionRequest", kFields};

constexpr std::string_view kKeyExpected = "u128";

// all_of holds for an empty text, hence the separate test. Valid JSON numbers such as -1, 1.0 and
// 1e3 fail here.
bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Null, or a JSON integer without sign, fraction or exponent that fits in 128 bits.
json::Status read_key(TextCursor& cursor, std::optional<Key>& out) {
  auto is_null = cursor.read_null_if_present();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (*is_null) {
    out.reset();
    return {};
  }
  auto kind = cursor.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != json::Kind::Number) return std::unexpected(cursor.invalid_type(kKeyExpected));
  // The number is taken as its raw text because a key near the 128-bit limit has up to 39 digits,
  // more than a double or a 64-bit integer can hold exactly.
  auto text = cursor.read_raw();
  if (!text) return std::unexpected(std::move(text.error()));
  const auto key = is_digits(*text) ? key_from_string(*text) : std::nullopt;
  if (!key) return std::unexpected(cursor.error(json::invalid_value_message(std::string(*text), kKeyExpected)));
  out = *key;
  return {};
}

json::Status read_field(std::size_t field, TextCursor& c, SubscriptionRequest& r) {
  switch (field) {
    case 0: return json::read_into(c, r.subscribe);
    case 1: return json::read_into(c, r.store);
    case 2: return json::read_into(c, r.keyspace);
    case 3: return read_key(c, r.key);
    case 4: return json::read_into(c, r.username);
    case 5: return json::read_into(c, r.password);
    default: return json::read_into(c, r.persistent);
  }
}

}  // namespace

json::Result<SubscriptionRequest> read_subscription_request(std::string_view text) {
  TextCursor cursor(text);
  SubscriptionRequest request;
  auto status = json::read_record(cursor, kShape, [&](std::size_t field, TextCursor& c) { return read_field(field, c, request); });
  if (!status) return std::unexpected(std::move(status.error()));
  if (auto end = cursor.finish(); !end) return std::unexpected(std::move(end.error()));
  return request;
}

}  // namespace kestrova::server::requests::sub
