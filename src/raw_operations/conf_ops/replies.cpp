/*
 * Turns an outcome, a fixed error or a JSON object into a finished reply string, keeping no state.
 */
#include "src/raw_operations/conf_ops/replies.hpp"

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/protocol/responses.hpp"

namespace kestrova::raw_operations::conf_ops {

std::string reply(const Result<void>& outcome, std::string_view sentence) {
  // error() may be read only on a failed outcome, hence the branch.
  return outcome ? success(sentence) : failure(outcome.error());
}

std::string invalid_request() { return failure(CustomError(ErrorKind::InvalidRequest)); }

std::string object_success(const nlohmann::json& object) {
  return protocol::ServerResponse<nlohmann::json>::success(object);
}

}  // namespace kestrova::raw_operations::conf_ops
