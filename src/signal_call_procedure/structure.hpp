// The reports endpoint's messages: the registration request and answer and the log upload, with their
// compact JSON forms. Plain owned data and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::signal_call_procedure {

struct RegisterRequest {
  std::uint16_t machine_id = 0;
  std::string to_json() const;  // {"machine_id":42}
};

struct RegisterResponse {
  std::string token;
  // An object with a string "token" (other keys ignored, a repeated "token" refused) or a one-element
  // array; the error is the reader's text.
  static std::expected<RegisterResponse, std::string> from_json(std::string_view text);
};

struct SignalServerRequest {
  std::optional<std::map<std::string, std::string>> logs;  // file name -> content; nullopt when unreadable
  std::string to_json() const;  // {"logs":null} or {"logs":{"name":"content",...}}
};

}  // namespace kestrova::signal_call_procedure
