/*
 * Each reply is the protocol's response type rendered to text; both error forms first turn the
 * error into a string and end in the plain-text `failure`, so failures share one shape.
 */
#include "src/raw_operations/root_ops/replies.hpp"

#include "kestrova_external_utils/protocol/responses.hpp"

namespace kestrova::raw_operations::root_ops {

std::string success(std::string_view text) {
  return protocol::ServerResponse<std::string>::success(std::string(text));
}

std::string failure(std::string text) { return protocol::ServerResponse<>::failure(std::nullopt, std::move(text)); }

std::string failure(const CustomError& error) { return failure(error.stringify()); }

std::string failure_displayed(const CustomError& error) { return failure(error.to_string()); }

}  // namespace kestrova::raw_operations::root_ops
