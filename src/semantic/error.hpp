// SemanticError: the error value of semantic search. Each kind renders one fixed text (to_string), which
// callers log or send to clients. Plain owned data; safe to copy and move between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace kestrova::semantic {

class SemanticError {
 public:
  enum class Kind : std::uint8_t { NoSuchModel, ModelLoad, EmbeddingFailed, VectorIndexError, ModelMismatch };

  // "unknown embedding model key '{key}'"
  static SemanticError no_such_model(std::string_view key);
  // "failed to load embedding model '{key}': {error}"
  static SemanticError model_load(std::string_view key, std::string_view error);
  // "embedding failed: {error}"
  static SemanticError embedding_failed(std::string_view error);
  // "vector index error: {text}"
  static SemanticError vector_index(std::string_view text);
  // "model mismatch: keyspace indexed with model {} (dim {}), got model {} (dim {}) — re-embed migration required"
  static SemanticError model_mismatch(std::uint16_t indexed_model, std::uint16_t indexed_dim,
                                      std::uint16_t model, std::uint16_t dim);

  Kind kind() const { return kind_; }
  const std::string& to_string() const { return text_; }

 private:
  SemanticError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <typename T>
using SemanticResult = std::expected<T, SemanticError>;

}  // namespace kestrova::semantic
