#include "src/signal_call_procedure/structure.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kestrova::signal_call_procedure {

using nlohmann::json;

std::string RegisterRequest::to_json() const { return fmt::format(R"({{"machine_id":{}}})", machine_id); }

std::expected<RegisterResponse, std::string> RegisterResponse::from_json(std::string_view text) {
  int tokens = 0;
  const json::parser_callback_t count_tokens = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.get_ref<const std::string&>() == "token") {
      ++tokens;
    }
    return true;
  };
  json document;
  try {
    document = json::parse(text.begin(), text.end(), count_tokens);
  } catch (const json::exception& failure) {
    return std::unexpected(std::string(failure.what()));
  }
  const json* token = nullptr;
  if (document.is_object()) {
    if (tokens > 1) return std::unexpected(std::string("duplicate field `token`"));
    if (!document.contains("token")) return std::unexpected(std::string("missing field `token`"));
    token = &document["token"];
  } else if (document.is_array()) {
    if (document.size() != 1) {
      return std::unexpected(fmt::format("invalid length {}, expected struct RegisterResponse with 1 element",
                                         document.size()));
    }
    token = &document[0];
  } else {
    return std::unexpected(std::string("invalid type, expected struct RegisterResponse"));
  }
  if (!token->is_string()) return std::unexpected(std::string("invalid type, expected a string"));
  return RegisterResponse{token->get<std::string>()};
}

std::string SignalServerRequest::to_json() const {
  json document = json::object();
  document["logs"] = logs ? json(*logs) : json(nullptr);
  // File names are already valid UTF-8 and contents are checked; replacement only guards the writer.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kestrova::signal_call_procedure
