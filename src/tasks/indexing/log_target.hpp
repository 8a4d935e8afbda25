// The log target of the index queues, their write-ahead log and the indexer.
#pragma once

#include <string_view>

namespace kestrova::tasks::indexing {

inline constexpr std::string_view kLogTarget = "kestrova_bin::tasks::indexing";

}  // namespace kestrova::tasks::indexing
