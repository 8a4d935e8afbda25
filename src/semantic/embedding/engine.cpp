#include "src/semantic/embedding/engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/semantic/embedding/model_files.hpp"
#include "src/semantic/embedding/onnx_session.hpp"
#include "src/semantic/embedding/tokenizer.hpp"

namespace kestrova::semantic::embedding {
namespace {

namespace g = static_values_global;

TokenBatch make_batch(std::span<const std::vector<std::int64_t>> encoded, std::int64_t pad_id) {
  TokenBatch batch;
  batch.rows = encoded.size();
  for (const auto& ids : encoded) batch.width = std::max(batch.width, ids.size());
  batch.ids.assign(batch.rows * batch.width, pad_id);
  batch.mask.assign(batch.rows * batch.width, 0);
  for (std::size_t row = 0; row < batch.rows; ++row) {
    std::ranges::copy(encoded[row], batch.ids.begin() + static_cast<std::ptrdiff_t>(row * batch.width));
    std::fill_n(batch.mask.begin() + static_cast<std::ptrdiff_t>(row * batch.width), encoded[row].size(), 1);
  }
  return batch;
}

Embedding pool(const TokenStates& states, const TokenBatch& batch, std::size_t row, Pooling pooling) {
  const std::size_t dim = states.dim;
  const float* first = states.values.data() + row * batch.width * dim;
  if (pooling == Pooling::Cls) return Embedding(first, first + dim);
  Embedding sum(dim, 0.0f);
  float count = 0.0f;
  for (std::size_t token = 0; token < batch.width; ++token) {
    if (batch.mask[row * batch.width + token] == 0) continue;
    const float* state = first + token * dim;
    for (std::size_t i = 0; i < dim; ++i) sum[i] += state[i];
    count += 1.0f;
  }
  const float divisor = std::max(count, 1e-9f);
  for (float& value : sum) value /= divisor;
  return sum;
}

}  // namespace

void normalize(std::span<float> vector) {
  float squares = 0.0f;
  for (const float value : vector) squares += value * value;
  const float norm = std::sqrt(squares);
  if (!(norm > std::numeric_limits<float>::epsilon())) return;
  for (float& value : vector) value /= norm;
}

EmbeddingEngine::EmbeddingEngine(const ModelEntry& entry, std::unique_ptr<Tokenizer> tokenizer,
                                 std::unique_ptr<OnnxSession> session)
    : entry_(entry), tokenizer_(std::move(tokenizer)), session_(std::move(session)) {}

EmbeddingEngine::~EmbeddingEngine() = default;

SemanticResult<std::shared_ptr<EmbeddingEngine>> EmbeddingEngine::load(std::string_view key, std::size_t threads) {
  const ModelEntry* entry = find_model(key);
  if (entry == nullptr) return std::unexpected(SemanticError::no_such_model(key));
  return load_from(*entry, std::filesystem::path(g::DEFAULT_FILEPATH_MODELS()) / entry->key, installed_models_dir(),
                   threads);
}

SemanticResult<std::shared_ptr<EmbeddingEngine>> EmbeddingEngine::load_from(const ModelEntry& entry,
                                                                            const std::filesystem::path& cache_dir,
                                                                            const std::filesystem::path& installed_dir,
                                                                            std::size_t threads) {
  auto files = prepare_model_files(entry, cache_dir, installed_dir);
  if (!files) return std::unexpected(SemanticError::model_load(entry.key, files.error()));
  auto tokenizer = open_tokenizer(entry.tokenizer, files->tokenizer);
  if (!tokenizer) return std::unexpected(SemanticError::model_load(entry.key, tokenizer.error()));
  auto session = OnnxSession::open(files->graph, std::max<std::size_t>(threads, 1));
  if (!session) return std::unexpected(SemanticError::model_load(entry.key, session.error()));
  return std::shared_ptr<EmbeddingEngine>(new EmbeddingEngine(entry, std::move(*tokenizer), std::move(*session)));
}

SemanticResult<std::vector<Embedding>> EmbeddingEngine::embed_batch(std::span<const std::string> texts) {
  std::vector<Embedding> vectors;
  if (texts.empty()) return vectors;
  vectors.reserve(texts.size());
  std::vector<std::vector<std::int64_t>> encoded;
  encoded.reserve(texts.size());
  for (const std::string& text : texts) encoded.push_back(tokenizer_->encode(text, kMaxInputTokens));

  const std::size_t slice = g::DEFAULT_EMBED_BATCH;
  for (std::size_t start = 0; start < encoded.size(); start += slice) {
    const auto rows = std::span(encoded).subspan(start, std::min(slice, encoded.size() - start));
    const TokenBatch batch = make_batch(rows, tokenizer_->pad_id());
    std::expected<TokenStates, std::string> states;
    {
      std::lock_guard lock(model_lock_);
      states = session_->run(batch);
    }
    if (!states) return std::unexpected(SemanticError::embedding_failed(states.error()));
    if (states->dim != entry_.dim) {
      return std::unexpected(SemanticError::embedding_failed(
          fmt::format("the model gives vectors of {} dimensions, not {}", states->dim, entry_.dim)));
    }
    for (std::size_t row = 0; row < batch.rows; ++row) {
      vectors.push_back(pool(*states, batch, row, entry_.pooling));
      normalize(vectors.back());
    }
  }
  return vectors;
}

SemanticResult<Embedding> EmbeddingEngine::embed_query(std::string_view text) {
  const std::string texts[] = {std::string(text)};
  auto vectors = embed_batch(texts);
  if (!vectors) return std::unexpected(std::move(vectors.error()));
  if (vectors->empty()) return std::unexpected(SemanticError::embedding_failed("model returned no embedding"));
  return std::move(vectors->back());
}

}  // namespace kestrova::semantic::embedding
