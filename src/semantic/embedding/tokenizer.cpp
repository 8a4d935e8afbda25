/*
 * Chooses the tokeniser implementation and its file name by kind, and returns either
 * implementation behind the common Tokenizer interface.
 */
#include "src/semantic/embedding/tokenizer.hpp"

#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "src/semantic/embedding/sentencepiece.hpp"
#include "src/semantic/embedding/wordpiece.hpp"

namespace kestrova::semantic::embedding {

std::string_view tokenizer_file_name(TokenizerKind kind) {
  return kind == TokenizerKind::WordPiece ? "tokenizer.json" : "sentencepiece.bpe.model";
}

std::expected<std::unique_ptr<Tokenizer>, std::string> open_tokenizer(TokenizerKind kind,
                                                                      const std::filesystem::path& file) {
  if (kind == TokenizerKind::SentencePiece) {
    auto tokenizer = SentencePieceTokenizer::open(file);
    if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
    return std::unique_ptr<Tokenizer>(std::move(*tokenizer));
  }
  // WordPieceTokenizer parses text and never sees a path, so the file is read here and its name is
  // put in front of parse errors. SentencePieceTokenizer::open does both itself.
  auto text = traits::read_file_bytes(file.string());
  if (!text) return std::unexpected(text.error().to_string());
  auto tokenizer = WordPieceTokenizer::from_json(*text);
  if (!tokenizer) return std::unexpected(file.string() + ": " + tokenizer.error());
  return std::unique_ptr<Tokenizer>(std::move(*tokenizer));
}

}  // namespace kestrova::semantic::embedding
