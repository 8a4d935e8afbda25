// Tokenisers of the embedding models: text in, token ids out, with the model's leading and trailing
// marker tokens, cut to a maximum length. Two kinds: WordPiece over a BERT vocabulary read from a
// "tokenizer.json" (wordpiece.hpp) and SentencePiece numbered as XLM-RoBERTa does (sentencepiece.hpp).
// A tokeniser is immutable once built; encode may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/semantic/embedding/registry.hpp"

namespace kestrova::semantic::embedding {

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // At most `max_tokens` ids (markers included; at least room for the markers is assumed).
  virtual std::vector<std::int64_t> encode(std::string_view text, std::size_t max_tokens) const = 0;
  // The id that fills the rows of a batch past a text's end.
  virtual std::int64_t pad_id() const = 0;
};

// The file a model of that kind keeps its tokeniser in, inside the model's directory.
std::string_view tokenizer_file_name(TokenizerKind kind);

// Reads the tokeniser file; the error is a text naming the file and what is wrong with it.
std::expected<std::unique_ptr<Tokenizer>, std::string> open_tokenizer(TokenizerKind kind,
                                                                      const std::filesystem::path& file);

}  // namespace kestrova::semantic::embedding
