// Semantic search's side of creating and removing keyspaces and stores: a new keyspace is enrolled while
// semantic search is on database-wide, and a removed one (or every keyspace of a removed store) loses its
// enrolment, vector index and keyword index. Installed once at start-up as the store administration's
// enrolment; does nothing while the semantic state is not installed.
#pragma once

#include <filesystem>
#include <memory>

#include "src/raw_operations/root_ops/semantic_enrolment.hpp"

namespace kestrova::semantic::raw_ops {

// Saves enrolment changes to `configs_file`.
std::shared_ptr<raw_operations::root_ops::SemanticEnrolment> semantic_enrolment(std::filesystem::path configs_file);

}  // namespace kestrova::semantic::raw_ops
