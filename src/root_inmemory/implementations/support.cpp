#include "src/root_inmemory/implementations/support.hpp"

#include "kestrova_external_utils/json/writer.hpp"
#include "kestrova_external_utils/logging/log.hpp"
#include "kestrova_external_utils/traits/generic.hpp"

namespace kestrova::root_inmemory::implementations {

Result<nlohmann::json> parse_json_text(std::string_view text) {
  auto value = traits::convert_string_to_json_value(text);
  if (!value) {
    LOG_ERROR(kLogTarget, "{}", value.error().to_string());
    return std::unexpected(CustomError(ErrorKind::ValueParsingError));
  }
  return std::move(*value);
}

Result<std::string> write_json_text(const nlohmann::json& value) {
  auto text = json::to_text(value);
  if (!text) {
    LOG_ERROR(kLogTarget, "{}", text.error().to_string());
    return std::unexpected(CustomError(ErrorKind::ValueParsingError));
  }
  return std::move(*text);
}

void add_depending_key(root_item::RootItem& item, const std::string& depending_keyspace, Key depending_key) {
  if (!item.depending_keys) item.depending_keys.emplace();
  (*item.depending_keys)[depending_keyspace].insert(depending_key);
}

void drop_depending_key(root_item::RootItem& item, const std::string& depending_keyspace, Key depending_key) {
  if (!item.depending_keys) return;
  auto it = item.depending_keys->find(depending_keyspace);
  if (it == item.depending_keys->end()) return;
  it->second.erase(depending_key);
  if (it->second.empty()) item.depending_keys->erase(it);
}

}  // namespace kestrova::root_inmemory::implementations
