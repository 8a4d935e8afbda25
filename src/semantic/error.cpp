/*
 * Each factory pairs one kind with a message formatted on the spot, so the error owns its text and
 * the views passed in need not outlive the call.
 */
#include "src/semantic/error.hpp"

#include <fmt/format.h>

namespace kestrova::semantic {

SemanticError SemanticError::no_such_model(std::string_view key) {
  return {Kind::NoSuchModel, fmt::format("unknown embedding model key '{}'", key)};
}

SemanticError SemanticError::model_load(std::string_view key, std::string_view error) {
  return {Kind::ModelLoad, fmt::format("failed to load embedding model '{}': {}", key, error)};
}

SemanticError SemanticError::embedding_failed(std::string_view error) {
  return {Kind::EmbeddingFailed, fmt::format("embedding failed: {}", error)};
}

SemanticError SemanticError::vector_index(std::string_view text) {
  return {Kind::VectorIndexError, fmt::format("vector index error: {}", text)};
}

SemanticError SemanticError::model_mismatch(std::uint16_t indexed_model, std::uint16_t indexed_dim,
                                            std::uint16_t model, std::uint16_t dim) {
  // The four numbers survive only inside the text. They share one type, so a swapped pair still
  // compiles: indexed (1, 384) against (2, 768) must read "indexed with model 1 (dim 384), got
  // model 2 (dim 768)".
  return {Kind::ModelMismatch,
          fmt::format("model mismatch: keyspace indexed with model {} (dim {}), got model {} (dim {}) — re-embed "
                      "migration required",
                      indexed_model, indexed_dim, model, dim)};
}

}  // namespace kestrova::semantic
