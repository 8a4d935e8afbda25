// The semantic configurations file: one compact JSON object, no trailing newline,
//   {"settings":{"enabled":B,"default_model_key":S,"default_field":S|null},
//    "configs":[[store,keyspace,{"model_key":S,"model_id":N,"dim":N,"source":"onboard"|"external",
//                "embedding_space":S (left out when none),"field":S|null,"persistent":B,
//                "backfill_pending":B}],...]}
// Reading is strict: required keys ("settings", "configs", "enabled", "default_model_key", "model_key",
// "model_id", "dim", "persistent") must be there and no key twice; absent optional ones read as none,
// "onboard" or false; unknown keys are skipped; an object may also be written as the array of its
// values in field order. Errors name what was expected where, with the position. Pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "src/semantic/vector_index/structure.hpp"

namespace kestrova::semantic::vector_index {

struct SemanticConfigsFile {
  GlobalSemanticSettings settings;
  std::vector<EnrolledKeyspace> configs;  // file order
};

std::string write_configs_file(const SemanticConfigsFile& file);
std::expected<SemanticConfigsFile, std::string> read_configs_file(std::string_view text);

}  // namespace kestrova::semantic::vector_index
