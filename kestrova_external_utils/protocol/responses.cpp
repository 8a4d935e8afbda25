/*
 * Completes the reply envelopes: a fully written buffer passes through unchanged, while a failed
 * write drops the partial JSON and yields a failure reply of fixed shape.
 */
#include "kestrova_external_utils/protocol/responses.hpp"

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "kestrova_external_utils/logging/log.hpp"

namespace kestrova::protocol {
namespace {
constexpr std::string_view kLogTarget = "kestrova_external_utils::protocol::responses";
}  // namespace

// Writing a text cannot fail (bytes are escaped, never rejected), so this reply is always produced.
std::string fallback_failure(std::optional<std::string_view> message) {
  std::string out;
  out.reserve(512);
  out += R"({"status":false,"payload":null,"error":)";
  if (message) {
    json::write_string(out, *message);
  } else {
    json::write_null(out);
  }
  out.push_back('}');
  return out;
}

namespace detail {

// A present but empty text is written as "", so only a missing one becomes null.
void write_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::write_string(out, *text);
  } else {
    json::write_null(out);
  }
}

std::string finish_envelope(std::string&& buffer, const json::Status& written) {
  if (written) return std::move(buffer);
  // The writer's own error goes only to the log; the reply carries the text of the general
  // ValueParsingError instead.
  LOG_ERROR(kLogTarget, "{}", written.error().to_string());
  const CustomError error(ErrorKind::ValueParsingError);
  LOG_ERROR(kLogTarget, " {}", error.to_string());
  return fallback_failure(error.to_string());
}

}  // namespace detail
}  // namespace kestrova::protocol
