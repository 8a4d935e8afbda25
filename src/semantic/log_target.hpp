// The log target of semantic search.
#pragma once

#include <string_view>

namespace kestrova::semantic {

inline constexpr std::string_view kLogTarget = "kestrova_bin::semantic";

}  // namespace kestrova::semantic
