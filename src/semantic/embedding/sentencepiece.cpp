/*
 * Wraps a SentencePiece processor as a Tokenizer: open loads the model file, and encode shifts the
 * processor's piece ids into the model's numbering and puts the begin and end markers around them.
 */
#include "src/semantic/embedding/sentencepiece.hpp"

#include <sentencepiece_processor.h>

#include <algorithm>

namespace kestrova::semantic::embedding {

SentencePieceTokenizer::SentencePieceTokenizer(std::unique_ptr<sentencepiece::SentencePieceProcessor> processor)
    : processor_(std::move(processor)) {}

// Defined here because the header only forward-declares the processor, and unique_ptr needs the
// complete type to delete it.
SentencePieceTokenizer::~SentencePieceTokenizer() = default;

std::expected<std::unique_ptr<SentencePieceTokenizer>, std::string> SentencePieceTokenizer::open(
    const std::filesystem::path& file) {
  auto processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
  if (const auto status = processor->Load(file.string()); !status.ok()) {
    return std::unexpected(file.string() + ": " + status.ToString());
  }
  return std::unique_ptr<SentencePieceTokenizer>(new SentencePieceTokenizer(std::move(processor)));
}

std::vector<std::int64_t> SentencePieceTokenizer::encode(std::string_view text, std::size_t max_tokens) const {
  std::vector<int> pieces;
  // A text the processor refuses encodes as no pieces: the markers alone.
  if (!processor_->Encode(text, &pieces).ok()) pieces.clear();
  // Two places are kept for the markers: a maximum of 8 leaves room for 6 pieces, and anything
  // below 2 leaves none.
  const std::size_t room = std::max<std::size_t>(max_tokens, 2) - 2;
  if (pieces.size() > room) pieces.resize(room);
  std::vector<std::int64_t> ids;
  ids.reserve(pieces.size() + 2);
  ids.push_back(kBegin);
  const int unknown = processor_->unk_id();
  for (const int piece : pieces) ids.push_back(piece == unknown ? kUnknown : piece + 1);
  ids.push_back(kEnd);
  return ids;
}

}  // namespace kestrova::semantic::embedding
