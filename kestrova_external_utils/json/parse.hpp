// Reads a whole JSON text as one value: white space (space, tab, LF, CR) may surround it, anything else
// after it fails with "trailing characters". Pure function; callable from any thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova_external_utils/json/error.hpp"
#include "kestrova_external_utils/json/text_cursor.hpp"

namespace kestrova::json {

struct ParseOptions {
  DuplicateKeys duplicates = DuplicateKeys::KeepLast;
};

Result<nlohmann::json> parse(std::string_view text, ParseOptions options = {});

}  // namespace kestrova::json
