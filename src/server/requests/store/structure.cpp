/*
 * Reads one request's JSON text into a StoreRequest and works out its result window and expiry
 * time. read_store_request hands the cursor and the field table to json::read_record, which calls
 * back into read_field with a field's index, and small readers convert the value at the cursor.
 * The first failure travels up as the error value and replaces the partly filled record.
 */
#include "src/server/requests/store/structure.hpp"

#include <array>
#include <chrono>
#include <limits>

#include "kestrova_external_utils/json/record.hpp"

namespace kestrova::server::requests::store {
namespace {

using json::Status;
using json::TextCursor;

// A field's position here is the index that read_field switches on, so moving or inserting an
// entry needs the same change there. The ten entries marked false may be absent; the member of
// StoreRequest then keeps its initial value, for example SearchMode::Semantic.
constexpr json::Field kFields[] = {
    {"schema", false},          {"username"},          {"password"},
    {"keyspace"},               {"store"},             {"persistent"},
    {"distributed"},            {"limit_output"},      {"order", false},
    {"key", false},             {"value"},             {"command"},
    {"expire"},                 {"bulk_values"},       {"bulk_keys"},
    {"bulk_keys_values"},       {"search_criteria"},   {"with_pointers"},
    {"key_included"},           {"volumes"},           {"latest_volume"},
    {"pointers_metadata"},      {"wait_for_index", false}, {"min_score", false},
    {"semantic_filter", false}, {"semantic_vector", false}, {"search_mode", false},
    {"semantic_vectors", false}, {"semantic_vector_list", false},
};
// Clients write the members in orders of their own: the table finds each one's field at once.
constexpr json::FieldTable kFieldTable(kFields);
constexpr json::RecordShape kShape{"struct StoreRequest", kFields, false, true, kFieldTable.slots};
// A thirtieth entry would reach read_field as index 29 and be taken by its default branch as
// semantic_vector_list; the build stops here first.
static_assert(std::size(kFields) == 29);

// A word's index is cast straight to the enumerator, so both lists must keep the order of their
// enums: "hybrid" is 2, SearchMode::Hybrid.
constexpr std::array<std::string_view, 2> kOrderWords = {"ascending", "descending"};
constexpr std::array<std::string_view, 3> kModeWords = {"semantic", "keyword", "hybrid"};

template <typename T>
Status assign(json::Result<T>&& read, T& out) {
  if (!read) return std::unexpected(std::move(read.error()));
  out = std::move(*read);
  return {};
}

// A variant word, written as a string or as an object whose single member is the word with a null value.
json::Result<std::size_t> read_unit_variant(TextCursor& cursor, std::span<const std::string_view> words,
                                            std::string_view expected) {
  auto kind = cursor.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != json::Kind::Object) return json::read_variant(cursor, words, expected);
  if (auto status = cursor.begin_object(expected); !status) return std::unexpected(std::move(status.error()));
  auto key = cursor.next_key();
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(cursor.error(json::invalid_value_message("map with 0 entries", expected)));
  // The list's size stands for no match. With kModeWords, {"hybrid": null} sets found to 2, while
  // an unlisted word leaves it at 3 and is refused below.
  std::size_t found = words.size();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == **key) found = i;
  }
  if (found == words.size()) return std::unexpected(cursor.error(json::unknown_variant_message(**key, words)));
  auto is_null = cursor.read_null_if_present();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (!*is_null) return std::unexpected(cursor.invalid_type("unit variant"));
  auto more = cursor.next_key();
  if (!more) return std::unexpected(std::move(more.error()));
  if (*more) return std::unexpected(cursor.error(json::invalid_value_message("map with more than 1 entry", expected)));
  if (auto status = cursor.end_object(); !status) return std::unexpected(std::move(status.error()));
  return found;
}

Status read_f32(TextCursor& cursor, float& out) {
  auto value = cursor.read_f64("f32");
  if (!value) return std::unexpected(std::move(value.error()));
  out = static_cast<float>(*value);
  return {};
}

// Each element is read straight into a newly added slot. A failed read leaves the list partly
// filled, which does not matter because read_store_request then drops the whole record.
Status read_f32_list(TextCursor& cursor, std::vector<float>& out) {
  out.clear();
  return json::read_elements(cursor, [&] { return read_f32(cursor, out.emplace_back()); });
}

// A successful read stores a non-null pointer even when the name is an empty string.
Status read_shared_text(TextCursor& cursor, std::shared_ptr<const std::string>& out) {
  auto text = cursor.read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  out = std::make_shared<const std::string>(std::move(*text));
  return {};
}

Status read_field(std::size_t field, TextCursor& c, StoreRequest& r) {
  switch (field) {
    case 0: return json::read_into(c, r.schema);
    case 1: return json::read_into(c, r.username);
    case 2: return json::read_into(c, r.password);
    case 3: return read_shared_text(c, r.keyspace);
    case 4: return read_shared_text(c, r.store);
    case 5: return json::read_into(c, r.persistent);
    case 6: return json::read_into(c, r.distributed);
    case 7: return json::read_into(c, r.limit_output);
    case 8:
      return json::read_nullable(c, r.order, [&](ResultOrder& order) -> Status {
        auto word = read_unit_variant(c, kOrderWords, "enum ResultOrder");
        if (!word) return std::unexpected(std::move(word.error()));
        order = static_cast<ResultOrder>(*word);
        return {};
      });
    case 9: return json::read_into(c, r.key);
    case 10: return json::read_into(c, r.value);
    case 11: return json::read_into(c, r.command);
    case 12: return json::read_into(c, r.expire);
    case 13: return json::read_into(c, r.bulk_values);
    case 14: return json::read_into(c, r.bulk_keys);
    case 15: return json::read_into(c, r.bulk_keys_values);
    case 16: return json::read_into(c, r.search_criteria);
    case 17: return json::read_into(c, r.with_pointers);
    case 18: return json::read_into(c, r.key_included);
    case 19: return json::read_into(c, r.volumes);
    case 20: return json::read_into(c, r.latest_volume);
    case 21: return json::read_into(c, r.pointers_metadata);
    case 22: return json::read_into(c, r.wait_for_index);
    case 23: return json::read_nullable(c, r.min_score, [&](float& score) { return read_f32(c, score); });
    case 24: return json::read_into(c, r.semantic_filter);
    case 25: return json::read_nullable(c, r.semantic_vector, [&](std::vector<float>& v) { return read_f32_list(c, v); });
    case 26: {
      auto word = read_unit_variant(c, kModeWords, "enum SearchMode");
      if (!word) return std::unexpected(std::move(word.error()));
      r.search_mode = static_cast<SearchMode>(*word);
      return {};
    }
    case 27:
      r.semantic_vectors.clear();
      return json::read_entries(c, [&](std::string name) -> Status {
        // The vector is completed before it is stored, so a failed read adds no entry; a name that
        // comes again replaces its earlier vector.
        std::vector<float> vector;
        if (auto status = read_f32_list(c, vector); !status) return status;
        r.semantic_vectors.insert_or_assign(std::move(name), std::move(vector));
        return {};
      });
    default:
      r.semantic_vector_list.clear();
      return json::read_elements(c, [&] { return read_f32_list(c, r.semantic_vector_list.emplace_back()); });
  }
}

}  // namespace

json::Result<StoreRequest> read_store_request(std::string_view text) {
  // Read in place and returned as it is (every return names `read`), so the large record is never moved.
  json::Result<StoreRequest> read(std::in_place);
  TextCursor cursor(text);
  StoreRequest& request = *read;
  auto status = json::read_record(cursor, kShape, [&](std::size_t field, TextCursor& c) { return read_field(field, c, request); });
  // Text left over after the record is an error too, tested only when the record itself was read,
  // so the first failure is the one reported.
  if (status) status = cursor.finish();
  if (!status) read = std::unexpected(std::move(status.error()));
  return read;
}

// A "stop" of 0 counts as not given: with a default of 100, start 5 and stop 0 give (5, 100). The
// two values are not compared with each other, so a start beyond the stop is returned as it is.
std::pair<std::uint64_t, std::uint64_t> StoreRequest::get_limit(std::uint64_t default_stop) const {
  if (limit_output.empty()) return {0, default_stop};
  const auto start = limit_output.find("start");
  const auto stop = limit_output.find("stop");
  return {start == limit_output.end() ? 0 : start->second,
          stop == limit_output.end() || stop->second == 0 ? default_stop : stop->second};
}

std::optional<std::uint32_t> StoreRequest::expiration_time_at(std::uint64_t now_seconds) const {
  if (expire == 0) return std::nullopt;
  constexpr std::uint64_t kLatest = std::numeric_limits<std::uint32_t>::max();
  // expire is tested first so that the subtraction cannot wrap below zero, and comparing against
  // the remaining room avoids an overflowing sum. At 1700000000, an expire of 60 gives 1700000060;
  // an expire of 3000000000 leaves room for only 1294967295, so the result is held at 4294967295.
  const std::uint64_t at = expire >= kLatest || now_seconds >= kLatest - expire ? kLatest : now_seconds + expire;
  return static_cast<std::uint32_t>(at);
}

std::optional<std::uint32_t> StoreRequest::get_expiration_time() const {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives a negative count, which the unsigned conversion would turn into
  // a huge time; it is taken as 0.
  return expiration_time_at(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

}  // namespace kestrova::server::requests::store
