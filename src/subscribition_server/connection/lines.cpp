/*
 * Builds the newline-ended lines a subscription session writes: its start, its failure and one per
 * change.
 */
#include "src/subscribition_server/connection/lines.hpp"

#include <optional>
#include <string_view>

#include "kestrova_external_utils/functions/utf8.hpp"
#include "kestrova_external_utils/protocol/responses.hpp"

namespace kestrova::subscribition_server::connection {
namespace {

// The payload of a change line, written straight from the message.
struct ChangePayload {
  // Borrowed from the message being rendered, so the payload must not outlive it.
  const root_inmemory::ChangeMessage* change;
};

json::Status write_json(std::string& out, const ChangePayload& payload) {
  out += R"({"__key__":)";
  json::write_string(out, key_to_string(payload.change->key));
  if (const auto& value = payload.change->value) {
    out += R"(,"__value__":)";
    // Bytes that are not valid UTF-8 become an empty string: a value of the single byte 0xFF is
    // sent as "", which still differs from a removal, where the member is absent.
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

const std::string& change_line(const root_inmemory::SharedChange& change) {
  return change.rendered([](const root_inmemory::ChangeMessage& message) {
    // A present but empty value still counts as inserted; only an absent one reads as removed.
    std::string text = message.value ? "Key inserted/updated" : "Key removed";
    std::string line = protocol::ServerSubResponse<ChangePayload>::initiate(std::move(text), ChangePayload{&message},
                                                                            std::nullopt, true);
    // The newline is part of the rendered text, so the session can append lines to one batch as
    // they are.
    line.push_back('\n');
    return line;
  });
}

}  // namespace kestrova::subscribition_server::connection
