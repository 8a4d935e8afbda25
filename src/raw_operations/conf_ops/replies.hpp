// The reply lines of the configuration commands: the text success and failure forms shared with the other
// administrative commands, the reply of a command whose work yields nothing, and the object success form
// of "node-info", "queue-depths" and "init-self-tls". Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"
#include "src/raw_operations/root_ops/replies.hpp"

namespace kestrova::raw_operations::conf_ops {

using root_ops::failure;
using root_ops::success;

// `sentence` when the work succeeded, else the failure with the error's text.
std::string reply(const Result<void>& outcome, std::string_view sentence);

// The failure "Invalid request", for words that do not fit the command.
std::string invalid_request();

// A success whose payload is the object (written with its keys in ascending order).
std::string object_success(const nlohmann::json& object);

}  // namespace kestrova::raw_operations::conf_ops
