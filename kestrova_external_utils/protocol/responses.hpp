// The reply envelopes: ServerResponse (main listener) and ServerSubResponse (subscription listener), each
// written as one compact JSON object straight into a byte buffer. Serialising never fails from the
// caller's view: a payload that cannot be written is logged and answered with the fixed failure reply.
// Plain functions of their arguments; callable from any thread or task at once.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova_external_utils/json/writer.hpp"

namespace kestrova::protocol {

// The payload type of envelopes that carry no data: always written as null.
struct Nothing {};
inline json::Status write_json(std::string& out, const Nothing&) {
  json::write_null(out);
  return {};
}

// Payload types beyond the built-in ones (texts, JSON values, lists, maps with text keys, counts) provide
// `json::Status write_json(std::string&, const T&)` beside their definition.
template <typename T>
concept Payload = requires(std::string& out, const T& value) {
  { json::write_any(out, value) } -> std::same_as<json::Status>;
};

// The failure reply used when an envelope cannot be written:
// {"status":false,"payload":null,"error":<message or null>}.
std::string fallback_failure(std::optional<std::string_view> message);

namespace detail {
// Returns the buffer when writing succeeded; otherwise logs the writer's error and the resulting
// ValueParsingError and returns the fallback reply.
std::string finish_envelope(std::string&& buffer, const json::Status& written);
void write_optional_text(std::string& out, const std::optional<std::string>& text);
}  // namespace detail

// Anything that serialises itself as an envelope.
template <typename R>
concept Resp = requires(const R& envelope) {
  { envelope.prepare_for_sending() } -> std::same_as<std::string>;
};

template <Payload T = Nothing>
struct ServerResponse {
  bool status = false;
  std::optional<T> payload;
  std::optional<std::string> error;

  // {"status":...,"payload":...,"error":...}; the envelope is left unchanged.
  std::string prepare_for_sending() const { return serialise(status, payload ? &*payload : nullptr, error); }

  static std::string success(const T& payload)
    requires(!std::same_as<T, Nothing>)
  {
    return serialise(true, &payload, std::nullopt);
  }

  // Handlers pass the message of a CustomError as the error text.
  static std::string failure(const std::optional<T>& payload, std::string error)
    requires(std::same_as<T, Nothing> || std::same_as<T, nlohmann::json>)
  {
    return serialise(false, payload ? &*payload : nullptr, std::optional<std::string>(std::move(error)));
  }

 private:
  static std::string serialise(bool status, const T* payload, const std::optional<std::string>& error) {
    std::string out;
    out.reserve(512);
    out += status ? R"({"status":true,"payload":)" : R"({"status":false,"payload":)";
    json::Status written;
    if (payload == nullptr) {
      json::write_null(out);
    } else {
      written = json::write_any(out, *payload);
    }
    if (written) {
      out += R"(,"error":)";
      detail::write_optional_text(out, error);
      out.push_back('}');
    }
    return detail::finish_envelope(std::move(out), written);
  }
};

// T is Nothing (the payload is always null) or a map from text to text.
template <Payload T = Nothing>
struct ServerSubResponse {
  bool status = false;
  std::optional<std::string> message;
  std::optional<T> payload;
  std::optional<std::string> error;

  // {"status":...,"message":...,"payload":...,"error":...}; the envelope is left unchanged.
  std::string prepare_for_sending() const {
    std::string out;
    out.reserve(512);
    out += status ? R"({"status":true,"message":)" : R"({"status":false,"message":)";
    detail::write_optional_text(out, message);
    out += R"(,"payload":)";
    json::Status written;
    if (payload) {
      written = json::write_any(out, *payload);
    } else {
      json::write_null(out);
    }
    if (written) {
      out += R"(,"error":)";
      detail::write_optional_text(out, error);
      out.push_back('}');
    }
    return detail::finish_envelope(std::move(out), written);
  }

  static std::string initiate(std::optional<std::string> message, std::optional<T> payload,
                              std::optional<std::string> error, bool status) {
    return ServerSubResponse{status, std::move(message), std::move(payload), std::move(error)}.prepare_for_sending();
  }
};

}  // namespace kestrova::protocol
