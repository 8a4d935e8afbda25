// The fixed registry of embedding models: key, vector length, the 16-bit id written into stored vectors
// and configurations, the model it names, and how its texts are tokenised and its token states pooled.
// Keys compare exactly (case-sensitive). The table's order is the order in which commands list the keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrova::semantic::embedding {

// How one text's token states become its vector: the mask-weighted mean, or the first ([CLS]) token's.
enum class Pooling : std::uint8_t { Mean, Cls };

// WordPiece reads "tokenizer.json" (a BERT vocabulary and settings); SentencePiece reads
// "sentencepiece.bpe.model" and numbers pieces as XLM-RoBERTa does.
enum class TokenizerKind : std::uint8_t { WordPiece, SentencePiece };

struct ModelEntry {
  std::string_view key;
  std::size_t dim;
  std::uint16_t model_id;
  std::string_view model;
  Pooling pooling;
  TokenizerKind tokenizer;
};

inline constexpr std::array<ModelEntry, 4> MODEL_REGISTRY = {{
    {"minilm", 384, 1, "all-MiniLM-L6-v2", Pooling::Mean, TokenizerKind::WordPiece},
    {"bge-small", 384, 2, "bge-small-en-v1.5", Pooling::Cls, TokenizerKind::WordPiece},
    {"bge-base", 768, 3, "bge-base-en-v1.5", Pooling::Cls, TokenizerKind::WordPiece},
    {"e5-small", 384, 4, "multilingual-e5-small", Pooling::Mean, TokenizerKind::SentencePiece},
}};

// The row of `key`, or nullptr.
constexpr const ModelEntry* find_model(std::string_view key) {
  for (const ModelEntry& entry : MODEL_REGISTRY) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

}  // namespace kestrova::semantic::embedding
