// The "pointers" member of search criteria, as both kinds of keyspace read it before they look for the
// records it names. Plain functions; callable from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/errors/custom_error.hpp"

namespace kestrova::root_inmemory {

// Takes the member "pointers" out of search criteria known to be an object: its value, or an empty object
// when there is none; "Search Criteria parsing error" when it is not an object.
Result<nlohmann::json> take_pointer_criteria(nlohmann::json& criteria);

}  // namespace kestrova::root_inmemory
