// The SentencePiece tokeniser of multilingual models: pieces from a "sentencepiece.bpe.model", numbered as
// XLM-RoBERTa does (<s> 0, <pad> 1, </s> 2, <unk> 3, every other piece one above its own id), between
// <s> and </s>.
#pragma once

#include <memory>

#include "src/semantic/embedding/tokenizer.hpp"

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace kestrova::semantic::embedding {

class SentencePieceTokenizer final : public Tokenizer {
 public:
  static std::expected<std::unique_ptr<SentencePieceTokenizer>, std::string> open(const std::filesystem::path& file);
  ~SentencePieceTokenizer() override;

  std::vector<std::int64_t> encode(std::string_view text, std::size_t max_tokens) const override;
  std::int64_t pad_id() const override { return kPad; }

  static constexpr std::int64_t kBegin = 0;
  static constexpr std::int64_t kPad = 1;
  static constexpr std::int64_t kEnd = 2;
  static constexpr std::int64_t kUnknown = 3;

 private:
  explicit SentencePieceTokenizer(std::unique_ptr<sentencepiece::SentencePieceProcessor> processor);
  std::unique_ptr<sentencepiece::SentencePieceProcessor> processor_;
};

}  // namespace kestrova::semantic::embedding
