// The reply lines of the store administration commands: a success with a text payload, or a failure
// with an error text. Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "kestrova_external_utils/errors/custom_error.hpp"

namespace kestrova::raw_operations::root_ops {

std::string success(std::string_view text);
std::string failure(std::string text);
// The error's reply text (a generic error shows its bare detail).
std::string failure(const CustomError& error);
// The error's display form, for the replies that show a generic error as "Generic error. Some(...)".
std::string failure_displayed(const CustomError& error);

}  // namespace kestrova::raw_operations::root_ops
