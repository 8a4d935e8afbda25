/*
 * Turns the semantic settings and the list of enrolled keyspaces into compact JSON text and back.
 * The writer appends to one string from front to back, so the order of its calls is the order of
 * the keys. The reader moves one cursor through nested records, each described by a field table
 * and a callback that gets the position of the matched key in that table, so table order and case
 * numbers must agree. A failed read gives back the error text, not the part read so far.
 */
#include "src/semantic/vector_index/configs_file.hpp"

#include <array>

#include "kestrova_external_utils/json/record.hpp"
#include "kestrova_external_utils/json/text_cursor.hpp"
#include "kestrova_external_utils/json/writer.hpp"

namespace kestrova::semantic::vector_index {
namespace {

// The position is the numeric value of SemanticSource: write_config indexes with it and
// read_config casts the matched position back. Changing the order here or in the enum would change
// what existing files mean.
constexpr std::array<std::string_view, 2> kSources = {"onboard", "external"};

// The comma goes before the key, so a member can be left out without leaving a stray one. `first`
// belongs to the opening key of an object: "dim" gives `,"dim":` but "enabled" with `first` gives
// `"enabled":`.
void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out.push_back(',');
  json::write_string(out, name);
  out.push_back(':');
}

// No value becomes null and an empty string becomes "", so the two stay distinct in the file.
void optional_text(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    json::write_string(out, *value);
  } else {
    json::write_null(out);
  }
}

void write_config(std::string& out, const SemanticConfig& config) {
  out.push_back('{');
  key(out, "model_key", true);
  // The key is held by pointer and must be set before a configuration is written.
  json::write_string(out, *config.model_key);
  key(out, "model_id");
  json::write_u64(out, config.model_id);
  key(out, "dim");
  json::write_u64(out, config.dim);
  key(out, "source");
  json::write_string(out, kSources[static_cast<std::size_t>(config.source)]);
  if (config.embedding_space) {
    key(out, "embedding_space");
    json::write_string(out, *config.embedding_space);
  }
  key(out, "field");
  optional_text(out, config.field);
  key(out, "persistent");
  json::write_bool(out, config.persistent);
  key(out, "backfill_pending");
  json::write_bool(out, config.backfill_pending);
  out.push_back('}');
}

json::Status read_config(json::TextCursor& cursor, SemanticConfig& config) {
  // A position here is the case number below and also the place in the array form; `false` marks a
  // key that may be missing. A key put in the middle shifts both for those after it.
  static constexpr json::Field kFields[] = {{"model_key"}, {"model_id"},           {"dim"},
                                            {"source", false}, {"embedding_space", false}, {"field", false},
                                            {"persistent"},    {"backfill_pending", false}};
  static constexpr json::RecordShape kShape{"struct SemanticConfig", kFields};
  return json::read_record(cursor, kShape, [&](std::size_t field, json::TextCursor& c) -> json::Status {
    switch (field) {
      case 0: {
        // Read into a local first, because the configuration holds a pointer to a const string,
        // which cannot be filled in place.
        std::string model_key;
        if (auto status = json::read_into(c, model_key); !status) return status;
        config.model_key = std::make_shared<const std::string>(std::move(model_key));
        return {};
      }
      case 1: return json::read_into(c, config.model_id);
      case 2: return json::read_into(c, config.dim);
      case 3: {
        auto source = json::read_variant(c, kSources, "variant identifier");
        if (!source) return std::unexpected(std::move(source.error()));
        config.source = static_cast<SemanticSource>(*source);
        return {};
      }
      case 4: return json::read_into(c, config.embedding_space);
      case 5: return json::read_into(c, config.field);
      case 6: return json::read_into(c, config.persistent);
      default: return json::read_into(c, config.backfill_pending);
    }
  });
}

json::Status read_settings(json::TextCursor& cursor, GlobalSemanticSettings& settings) {
  static constexpr json::Field kFields[] = {{"enabled"}, {"default_model_key"}, {"default_field", false}};
  static constexpr json::RecordShape kShape{"struct GlobalSemanticSettings", kFields};
  // Cleared first, so a missing key leaves none whatever the caller's object held.
  settings.default_field.reset();
  return json::read_record(cursor, kShape, [&](std::size_t field, json::TextCursor& c) -> json::Status {
    switch (field) {
      case 0: return json::read_into(c, settings.enabled);
      case 1: return json::read_into(c, settings.default_model_key);
      default: return json::read_into(c, settings.default_field);
    }
  });
}

// One element of "configs": the array [store, keyspace, configuration].
json::Status read_enrolment(json::TextCursor& cursor, EnrolledKeyspace& enrolled) {
  constexpr std::string_view kExpected = "a tuple of size 3";
  if (auto status = cursor.begin_array(kExpected); !status) return status;
  for (std::size_t index = 0; index < 3; ++index) {
    auto more = cursor.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    // `index` is the number of elements found: ["s","k"] runs out at index 2 and is reported with
    // length 2.
    if (!*more) return std::unexpected(cursor.error(json::invalid_length_message(index, kExpected)));
    json::Status status = index == 0   ? json::read_into(cursor, enrolled.store)
                          : index == 1 ? json::read_into(cursor, enrolled.keyspace)
                                       : read_config(cursor, enrolled.config);
    if (!status) return status;
  }
  return cursor.end_array();
}

}  // namespace

std::string write_configs_file(const SemanticConfigsFile& file) {
  std::string out;
  out.push_back('{');
  key(out, "settings", true);
  out.push_back('{');
  key(out, "enabled", true);
  json::write_bool(out, file.settings.enabled);
  key(out, "default_model_key");
  json::write_string(out, file.settings.default_model_key);
  key(out, "default_field");
  optional_text(out, file.settings.default_field);
  out.push_back('}');
  key(out, "configs");
  out.push_back('[');
  for (std::size_t i = 0; i < file.configs.size(); ++i) {
    const EnrolledKeyspace& enrolled = file.configs[i];
    if (i != 0) out.push_back(',');
    out.push_back('[');
    json::write_string(out, enrolled.store);
    out.push_back(',');
    json::write_string(out, enrolled.keyspace);
    out.push_back(',');
    write_config(out, enrolled.config);
    out.push_back(']');
  }
  out += "]}";
  return out;
}

std::expected<SemanticConfigsFile, std::string> read_configs_file(std::string_view text) {
  static constexpr json::Field kFields[] = {{"settings"}, {"configs"}};
  static constexpr json::RecordShape kShape{"struct SemanticConfigsFile", kFields};
  SemanticConfigsFile file;
  json::TextCursor cursor(text);
  auto status = json::read_record(cursor, kShape, [&](std::size_t field, json::TextCursor& c) -> json::Status {
    if (field == 0) return read_settings(c, file.settings);
    file.configs.clear();
    // The entry is appended before it is read; if reading it fails, the half-filled entry goes
    // away with the whole `file`.
    return json::read_elements(c, [&] { return read_enrolment(c, file.configs.emplace_back()); });
  });
  // Only after a good read, so that the first error is the one reported.
  if (status) status = cursor.finish();
  if (!status) return std::unexpected(status.error().to_string());
  return file;
}

}  // namespace kestrova::semantic::vector_index
