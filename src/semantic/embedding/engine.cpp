/*
 * Turns texts into unit-length vectors with a tokenizer and an ONNX session. load() finds the
 * registry entry and load_from() opens all the parts before an engine is built, so a failed load
 * leaves none behind. embed_batch() tokenises the texts, sorts them by token count and lets the
 * lanes draw batches from a shared counter; embed_rows() runs one batch, then pools and scales its
 * rows straight into their places in the result. embed_query() is a batch of one.
 */
#include "src/semantic/embedding/engine.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "kestrova_external_utils/static_values_global/static_values_global.hpp"
#include "src/semantic/embedding/model_files.hpp"
#include "src/semantic/embedding/onnx_session.hpp"
#include "src/semantic/embedding/tokenizer.hpp"

namespace kestrova::semantic::embedding {
namespace {

namespace g = static_values_global;

// Lays the encoded texts out as one rows-by-width matrix, as wide as the longest. Texts of 3 and 5
// tokens give width 5 and 10 cells, and the first row's mask is 1 1 1 0 0.
TokenBatch make_batch(std::span<const std::vector<std::int64_t>* const> encoded, std::int64_t pad_id) {
  TokenBatch batch;
  batch.rows = encoded.size();
  for (const auto* ids : encoded) batch.width = std::max(batch.width, ids->size());
  batch.ids.assign(batch.rows * batch.width, pad_id);
  batch.mask.assign(batch.rows * batch.width, 0);
  for (std::size_t row = 0; row < batch.rows; ++row) {
    // Ids go to the start of their row, which leaves the padding on the right; Cls pooling relies
    // on this, as it reads position 0.
    std::ranges::copy(*encoded[row], batch.ids.begin() + static_cast<std::ptrdiff_t>(row * batch.width));
    std::fill_n(batch.mask.begin() + static_cast<std::ptrdiff_t>(row * batch.width), encoded[row]->size(), 1);
  }
  return batch;
}

Embedding pool(const TokenStates& states, const TokenBatch& batch, std::size_t row, Pooling pooling) {
  const std::size_t dim = states.dim;
  // The states lie row by row, then token by token: with width 5 and 384 dimensions, row 1 starts
  // at value 1 * 5 * 384 = 1920.
  const float* first = states.values.data() + row * batch.width * dim;
  if (pooling == Pooling::Cls) return Embedding(first, first + dim);
  Embedding sum(dim, 0.0f);
  float count = 0.0f;
  for (std::size_t token = 0; token < batch.width; ++token) {
    // Padding is kept out of both the sum and the count, so a text of 3 tokens in a batch of width
    // 5 is divided by 3.
    if (batch.mask[row * batch.width + token] == 0) continue;
    const float* state = first + token * dim;
    for (std::size_t i = 0; i < dim; ++i) sum[i] += state[i];
    count += 1.0f;
  }
  // The floor matters for a row without tokens: its zero sum stays zero, where 0 / 0 would fill
  // the vector with NaN.
  const float divisor = std::max(count, 1e-9f);
  for (float& value : sum) value /= divisor;
  return sum;
}

}  // namespace

void normalize(std::span<float> vector) {
  float squares = 0.0f;
  for (const float value : vector) squares += value * value;
  const float norm = std::sqrt(squares);
  // Written as a negation so that a NaN norm also returns here. A vector (3, 4) has norm 5 and
  // becomes (0.6, 0.8).
  if (!(norm > std::numeric_limits<float>::epsilon())) return;
  for (float& value : vector) value /= norm;
}

// The lanes' threads: an arena of its own per engine, so that an engine never runs more batches at once
// than it has lanes, however many callers it has, and the data-parallel work elsewhere keeps its threads.
struct EmbeddingEngine::Lanes {
  explicit Lanes(std::size_t count) : arena(static_cast<int>(count)) {}
  tbb::task_arena arena;
};

// Keeps a reference to `entry`, which therefore has to outlive the engine.
EmbeddingEngine::EmbeddingEngine(const ModelEntry& entry, std::unique_ptr<Tokenizer> tokenizer,
                                 std::unique_ptr<OnnxSession> session, std::size_t lanes)
    : entry_(entry),
      tokenizer_(std::move(tokenizer)),
      session_(std::move(session)),
      lanes_(lanes),
      lanes_arena_(std::make_unique<Lanes>(lanes)) {}

// Defined here because the header only declares Lanes, Tokenizer and OnnxSession, and the
// unique_ptrs need the complete types to destroy them.
EmbeddingEngine::~EmbeddingEngine() = default;

SemanticResult<std::shared_ptr<EmbeddingEngine>> EmbeddingEngine::load(std::string_view key, EngineThreads threads) {
  const ModelEntry* entry = find_model(key);
  if (entry == nullptr) return std::unexpected(SemanticError::no_such_model(key));
  return load_from(*entry, std::filesystem::path(g::DEFAULT_FILEPATH_MODELS()) / entry->key, installed_models_dir(),
                   threads);
}

SemanticResult<std::shared_ptr<EmbeddingEngine>> EmbeddingEngine::load_from(const ModelEntry& entry,
                                                                            const std::filesystem::path& cache_dir,
                                                                            const std::filesystem::path& installed_dir,
                                                                            EngineThreads threads) {
  auto files = prepare_model_files(entry, cache_dir, installed_dir);
  if (!files) return std::unexpected(SemanticError::model_load(entry.key, files.error()));
  auto tokenizer = open_tokenizer(entry.tokenizer, files->tokenizer);
  if (!tokenizer) return std::unexpected(SemanticError::model_load(entry.key, tokenizer.error()));
  // A thread count of 0 is raised to 1 here, and the lane count below likewise: with no lanes,
  // embed_batch() would start no loop body and return empty vectors.
  auto session = OnnxSession::open(files->graph, std::max<std::size_t>(threads.threads, 1));
  if (!session) return std::unexpected(SemanticError::model_load(entry.key, session.error()));
  return std::shared_ptr<EmbeddingEngine>(
      new EmbeddingEngine(entry, std::move(*tokenizer), std::move(*session), std::max<std::size_t>(threads.lanes, 1)));
}

SemanticResult<std::vector<Embedding>> EmbeddingEngine::embed_batch(std::span<const std::string> texts) {
  // Sized once and not resized later, so the lanes can write to different elements through
  // pointers without a lock.
  std::vector<Embedding> vectors(texts.size());
  if (texts.empty()) return vectors;
  std::vector<std::vector<std::int64_t>> encoded(texts.size());
  std::vector<std::size_t> order(texts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const std::size_t slice = lanes_ > 1 ? kLaneBatch : static_cast<std::size_t>(g::DEFAULT_EMBED_BATCH);
  // Rounded up: 20 texts in slices of 8 make (20 + 7) / 8 = 3 batches, of 8, 8 and 4 texts.
  const std::size_t batches = (texts.size() + slice - 1) / slice;
  // One slot per batch: a batch is run by one lane, so no two threads write the same slot.
  std::vector<std::optional<SemanticError>> failures(batches);
  // execute() returns when both loops are done, which is what lets their bodies capture the locals
  // by reference.
  lanes_arena_->arena.execute([&] {
    tbb::parallel_for(std::size_t{0}, texts.size(),
                      [&](std::size_t i) { encoded[i] = tokenizer_->encode(texts[i], kMaxInputTokens); });
    // Longest first, each lane taking the next batch when it is done with one: the short batches at the
    // end even out the lanes' finish, so none waits long for the last.
    std::ranges::stable_sort(order, std::ranges::greater{}, [&](std::size_t i) { return encoded[i].size(); });
    std::atomic<std::size_t> next{0};
    // One body per lane, but no more than there are batches. The simple partitioner splits the
    // range down to single indices; a body runs until the batches are used up, so two indices in
    // one task would leave a lane idle.
    tbb::parallel_for(
        std::size_t{0}, std::min(lanes_, batches),
        [&](std::size_t) {
          // The atomic increment gives each batch number to one body; a body stops when it draws a
          // number past the last batch.
          for (std::size_t b = next++; b < batches; b = next++) {
            const std::size_t first = b * slice;
            const std::size_t count = std::min(slice, texts.size() - first);
            std::vector<const std::vector<std::int64_t>*> rows(count);
            std::vector<Embedding*> out(count);
            for (std::size_t r = 0; r < count; ++r) {
              // `order` maps sorted places back to input places. Token counts 4, 9, 6 give the
              // order 1, 2, 0, so the first row reads text 1 and its vector goes to vectors[1],
              // which keeps the result in input order.
              rows[r] = &encoded[order[first + r]];
              out[r] = &vectors[order[first + r]];
            }
            if (auto embedded = embed_rows(rows, out); !embedded) failures[b] = std::move(embedded.error());
          }
        },
        tbb::simple_partitioner());
  });
  // Looked through in batch order, not in order of finishing, and after all batches have run. One
  // failure discards the vectors of the others too.
  for (auto& failure : failures) {
    if (failure) return std::unexpected(std::move(*failure));
  }
  return vectors;
}

// `rows` and `out` run in parallel: the vector of rows[i] goes to *out[i].
SemanticResult<void> EmbeddingEngine::embed_rows(std::span<const std::vector<std::int64_t>* const> rows,
                                                 std::span<Embedding* const> out) {
  const TokenBatch batch = make_batch(rows, tokenizer_->pad_id());
  const auto states = session_->run(batch);
  if (!states) return std::unexpected(SemanticError::embedding_failed(states.error()));
  // Checked before anything is written, so a graph that does not fit its registry entry gives an
  // error and not vectors of an unexpected length.
  if (states->dim != entry_.dim) {
    return std::unexpected(SemanticError::embedding_failed(
        fmt::format("the model gives vectors of {} dimensions, not {}", states->dim, entry_.dim)));
  }
  for (std::size_t row = 0; row < batch.rows; ++row) {
    *out[row] = pool(*states, batch, row, entry_.pooling);
    normalize(*out[row]);
  }
  return {};
}

SemanticResult<Embedding> EmbeddingEngine::embed_query(std::string_view text) {
  const std::string texts[] = {std::string(text)};
  auto vectors = embed_batch(texts);
  if (!vectors) return std::unexpected(std::move(vectors.error()));
  if (vectors->empty()) return std::unexpected(SemanticError::embedding_failed("model returned no embedding"));
  return std::move(vectors->back());
}

}  // namespace kestrova::semantic::embedding
