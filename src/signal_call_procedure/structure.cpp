/*
 * Turns the endpoint's messages into JSON text, and the registration answer back into a struct.
 */
#include "src/signal_call_procedure/structure.hpp"

#include <fmt/format.h>

#include "kestrova_external_utils/json/record.hpp"
#include "kestrova_external_utils/json/writer.hpp"

namespace kestrova::signal_call_procedure {

std::string RegisterRequest::to_json() const { return fmt::format(R"({{"machine_id":{}}})", machine_id); }

std::expected<RegisterResponse, std::string> RegisterResponse::from_json(std::string_view text) {
  static constexpr json::Field kFields[] = {{"token"}};
  static constexpr json::RecordShape kShape{"struct RegisterResponse", kFields};
  RegisterResponse response;
  json::TextCursor cursor(text);
  auto status = json::read_record(cursor, kShape, [&](std::size_t, json::TextCursor& c) -> json::Status {
    return json::read_into(c, response.token);
  });
  // finish runs only after a successful read, so the first error is the one reported.
  if (status) status = cursor.finish();
  if (!status) return std::unexpected(status.error().to_string());
  return response;
}

std::string SignalServerRequest::to_json() const {
  std::string out = R"({"logs":)";
  if (!logs) {
    json::write_null(out);
  } else {
    out.push_back('{');
    bool first = true;
    // The map iterates in name order, so equal logs give equal text; an empty map skips the loop
    // and gives {"logs":{}}, distinct from the null above.
    for (const auto& [name, content] : *logs) {
      if (!first) out.push_back(',');
      first = false;
      json::write_string(out, name);
      out.push_back(':');
      json::write_string(out, content);
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

}  // namespace kestrova::signal_call_procedure
