// EmbeddingEngine: one loaded sentence-embedding model. Texts are tokenised (at most 512 tokens each),
// ordered by token count so that a batch pads little, run through the model in batches, pooled as the
// model's registry row says and scaled to unit length. An engine runs `lanes` batches side by side, each
// on `threads` inference threads, all through one model graph (one copy of the weights): single-thread
// lanes get the most texts per second out of the cores, one lane of several threads the shortest time
// for a single text. Calls at the same time share the lanes. Shared by reference; every member may be
// called from any thread, but all of them block (model loading and inference): run them on the blocking
// pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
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

// Texts per model call when an engine has several lanes: small batches of texts of about one length keep
// every lane busy to the end of a cycle's texts and pad little; a single-thread run gains nothing from
// larger ones. An engine of one lane makes calls of DEFAULT_EMBED_BATCH texts.
inline constexpr std::size_t kLaneBatch = 8;

struct EngineThreads {
  std::size_t lanes = 1;
  std::size_t threads = 1;
};

class EmbeddingEngine {
 public:
  // The model of `key` from its cache directory under DEFAULT_FILEPATH_MODELS, filled from the installed
  // models when needed, inferring as `threads` says (counts of 0 count as 1). NoSuchModel for a key not in the registry
  // (compared exactly), ModelLoad for every file or format problem.
  static SemanticResult<std::shared_ptr<EmbeddingEngine>> load(std::string_view key, EngineThreads threads);
  // The same with the two directories given.
  static SemanticResult<std::shared_ptr<EmbeddingEngine>> load_from(const ModelEntry& entry,
                                                                     const std::filesystem::path& cache_dir,
                                                                     const std::filesystem::path& installed_dir,
                                                                     EngineThreads threads);
  ~EmbeddingEngine();

  const ModelEntry& entry() const { return entry_; }

  // One unit-length vector of entry().dim floats per text, in input order (a vector whose length is at
  // most the float epsilon is returned as it came). An empty list returns at once. The first failing
  // batch's error is the result.
  SemanticResult<std::vector<Embedding>> embed_batch(std::span<const std::string> texts);
  // One text's vector; "model returned no embedding" when there is none.
  SemanticResult<Embedding> embed_query(std::string_view text);

 private:
  struct Lanes;

  EmbeddingEngine(const ModelEntry& entry, std::unique_ptr<Tokenizer> tokenizer, std::unique_ptr<OnnxSession> session,
                  std::size_t lanes);
  // The vectors of one batch of encoded texts, into `out` at their positions.
  SemanticResult<void> embed_rows(std::span<const std::vector<std::int64_t>* const> rows,
                                  std::span<Embedding* const> out);

  const ModelEntry& entry_;
  const std::unique_ptr<Tokenizer> tokenizer_;
  const std::unique_ptr<OnnxSession> session_;
  const std::size_t lanes_;
  const std::unique_ptr<Lanes> lanes_arena_;
};

// Scales `vector` to unit length, the length summed in floats in element order; a vector of length at
// most the float epsilon stays as it is.
void normalize(std::span<float> vector);

}  // namespace kestrova::semantic::embedding
