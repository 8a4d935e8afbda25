#include "src/subscribition_server/connection/lines.hpp"

#include <optional>
#include <string_view>

#include "kestrova_external_utils/functions/utf8.hpp"
#include "kestrova_external_utils/protocol/responses.hpp"

namespace kestrova::subscribition_server::connection {
namespace {

// The payload of a change line, written straight from the message.
struct ChangePayload {
  const root_inmemory::ChangeMessage* change;
};

json::Status write_json(std::string& out, const ChangePayload& payload) {
  out += R"({"__key__":)";
  json::write_string(out, key_to_string(payload.change->key));
  if (const auto& value = payload.change->value) {
    out += R"(,"__value__":)";
    json::write_string(out, functions::is_valid_utf8(*value) ? std::string_view(*value) : std::string_view());
  }
  out.push_back('}');
  return {};
}

}  // namespace

std::string started_line() {
  return protocol::ServerSubResponse<>::initiate("Subscription started", std::nullopt, std::nullopt, true) + "\n";
}

std::string failure_line(const std::string& text) {
  return protocol::ServerSubResponse<>::initiate(std::nullopt, std::nullopt, text, false) + "\n";
}

void append_change_line(std::string& out, const root_inmemory::ChangeMessage& change) {
  std::string message = change.value ? "Key inserted/updated" : "Key removed";
  out += protocol::ServerSubResponse<ChangePayload>::initiate(std::move(message), ChangePayload{&change},
                                                              std::nullopt, true);
  out.push_back('\n');
}

}  // namespace kestrova::subscribition_server::connection
