// EmbeddingEngine: one loaded sentence-embedding model. Texts are tokenised (at most 512 tokens each),
// run through the model in batches of DEFAULT_EMBED_BATCH, pooled as the model's registry row says and
// scaled to unit length. One lock per engine lets one batch at a time through the model; tokenising and
// pooling run outside it. Shared by reference; every member may be called from any thread, but all of
// them block (model loading and inference): run them on the blocking pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/semantic/embedding/registry.hpp"
#include "src/semantic/error.hpp"

namespace kestrova::semantic::embedding {

class OnnxSession;
class Tokenizer;

using Embedding = std::vector<float>;

inline constexpr std::size_t kMaxInputTokens = 512;

class EmbeddingEngine {
 public:
  // The model of `key` from its cache directory under DEFAULT_FILEPATH_MODELS, filled from the installed
  // models when needed, inferring on `threads` threads. NoSuchModel for a key not in the registry
  // (compared exactly), ModelLoad for every file or format problem.
  static SemanticResult<std::shared_ptr<EmbeddingEngine>> load(std::string_view key, std::size_t threads);
  // The same with the two directories given.
  static SemanticResult<std::shared_ptr<EmbeddingEngine>> load_from(const ModelEntry& entry,
                                                                     const std::filesystem::path& cache_dir,
                                                                     const std::filesystem::path& installed_dir,
                                                                     std::size_t threads);
  ~EmbeddingEngine();

  const ModelEntry& entry() const { return entry_; }

  // One unit-length vector of entry().dim floats per text, in input order (a vector whose length is at
  // most the float epsilon is returned as it came). An empty list returns at once without the lock.
  SemanticResult<std::vector<Embedding>> embed_batch(std::span<const std::string> texts);
  // One text's vector; "model returned no embedding" when there is none.
  SemanticResult<Embedding> embed_query(std::string_view text);

 private:
  EmbeddingEngine(const ModelEntry& entry, std::unique_ptr<Tokenizer> tokenizer, std::unique_ptr<OnnxSession> session);

  const ModelEntry& entry_;
  const std::unique_ptr<Tokenizer> tokenizer_;
  std::mutex model_lock_;
  const std::unique_ptr<OnnxSession> session_;
};

// Scales `vector` to unit length, the length summed in floats in element order; a vector of length at
// most the float epsilon stays as it is.
void normalize(std::span<float> vector);

}  // namespace kestrova::semantic::embedding
