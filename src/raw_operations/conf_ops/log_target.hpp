// The log target of the configuration commands.
#pragma once

#include <string_view>

namespace kestrova::raw_operations::conf_ops {

inline constexpr std::string_view kLogTarget = "kestrova_bin::raw_operations::conf_ops";

}  // namespace kestrova::raw_operations::conf_ops
