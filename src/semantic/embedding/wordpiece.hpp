// The BERT tokeniser: clean-up, CJK spacing, accent stripping (NFD without non-spacing marks) and
// lower-casing per code point, splitting on white space and punctuation, then greedy longest-match
// WordPiece against the vocabulary; special tokens written literally in the text (such as "[MASK]") are
// kept whole. Settings, vocabulary and marker tokens come from a "tokenizer.json" description.
#pragma once

#include <array>
#include <bitset>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/semantic/embedding/tokenizer.hpp"

namespace kestrova::semantic::embedding {

class WordPieceTokenizer final : public Tokenizer {
 public:
  // The error names the first setting that is missing or not supported.
  static std::expected<std::unique_ptr<WordPieceTokenizer>, std::string> from_json(std::string_view text);

  std::vector<std::int64_t> encode(std::string_view text, std::size_t max_tokens) const override;
  std::int64_t pad_id() const override { return pad_id_; }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct AddedToken {
    std::string content;
    std::int64_t id;
  };

  WordPieceTokenizer() = default;
  // Appends the ids of a text without added tokens, stopping once `out` holds `limit` ids.
  void encode_segment(std::string_view segment, std::size_t limit, std::vector<std::int64_t>& out) const;
  void encode_word(std::string_view word, std::vector<std::int64_t>& out) const;
  // The longest added token that starts at `pos`, or nullptr.
  const AddedToken* added_token_at(std::string_view text, std::size_t pos) const;

  bool clean_text_ = true;
  bool handle_chinese_chars_ = true;
  bool strip_accents_ = true;
  bool lowercase_ = true;
  std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> vocab_;
  std::int64_t unk_id_ = 0;
  std::string subword_prefix_ = "##";
  std::size_t max_chars_per_word_ = 100;
  std::vector<std::int64_t> prefix_ids_;  // before the text ([CLS])
  std::vector<std::int64_t> suffix_ids_;  // after it ([SEP])
  std::int64_t pad_id_ = 0;
  std::vector<AddedToken> added_;
  std::bitset<256> added_first_bytes_;
};

}  // namespace kestrova::semantic::embedding
