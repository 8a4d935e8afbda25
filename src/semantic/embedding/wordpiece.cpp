/*
 * Turns text into BERT vocabulary ids, following the settings of a "tokenizer.json". from_json
 * fills the vocabulary, the normaliser flags, the marker ids and the added tokens once; encoding
 * only reads them. encode cuts the raw text at added tokens and passes the stretches between them
 * to encode_segment, which normalises them and splits them into words, and encode_word breaks each
 * word into vocabulary pieces. All three append to one id list, whose length against the limit
 * decides when work stops.
 */
#include "src/semantic/embedding/wordpiece.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kestrova::semantic::embedding {
namespace {

using nlohmann::json;

bool is_whitespace(UChar32 c) { return c == '\t' || c == '\n' || c == '\r' || u_isUWhiteSpace(c); }

// Controls, format characters, unassigned, private-use and surrogate code points are dropped; tab and
// line ends count as white space instead.
bool is_control(UChar32 c) {
  // These have the control category too, so they must be let through first: dropping the tab in
  // "a\tb" would join the two words into "ab".
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      return false;
  }
}

// The CJK ideograph blocks, each ideograph a word of its own.
bool is_chinese(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// ASCII punctuation (symbols such as "$" and "^" included) and every Unicode punctuation category.
bool is_punctuation(UChar32 c) {
  // Unicode files characters such as "+" under symbols, which u_ispunct does not report, so ASCII
  // goes by ranges: "a+b" becomes three words because "+" is 43.
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  return u_ispunct(c);
}

// A code point that has no UTF-8 form, such as a lone surrogate, leaves `out` unchanged.
void append_utf8(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  std::int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer, length, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

// Full lower-case mapping of one code point on its own (no context, so a final sigma stays sigma).
void append_lower(std::u32string& out, UChar32 c) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  UChar source[2];
  std::int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, c);
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
  if (U_FAILURE(status)) {
    out.push_back(c);
    return;
  }
  // One code point may lower to several, so the UTF-16 result is walked to its end.
  for (std::int32_t i = 0; i < length;) {
    UChar32 mapped;
    U16_NEXT(lowered, i, length, mapped);
    out.push_back(mapped);
  }
}

// Decomposes to NFD, so that "é" becomes "e" and U+0301, then drops the non-spacing marks. Nothing
// is composed again: a Hangul syllable stays split into its jamo. If ICU fails, the text is
// returned as it came.
std::u32string strip_accents(const std::u32string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return text;
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()), static_cast<std::int32_t>(text.size()));
  const icu::UnicodeString decomposed = nfd->normalize(source, status);
  if (U_FAILURE(status)) return text;
  std::u32string stripped;
  stripped.reserve(text.size());
  for (std::int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) != U_NON_SPACING_MARK) stripped.push_back(c);
  }
  return stripped;
}

// Reads an optional setting: an absent key and an explicit null both give the fallback. A value of
// the wrong type throws a json exception, which from_json turns into its error.
template <typename T>
T setting(const json& object, std::string_view name, T fallback) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return fallback;
  return it->get<T>();
}

// Collects the marker ids on one side of the text: those before it when `before` is true, those
// after it otherwise. Missing keys throw and are caught in from_json.
std::expected<std::vector<std::int64_t>, std::string> marker_ids(const json& processor, bool before) {
  std::vector<std::int64_t> ids;
  const std::string type = setting<std::string>(processor, "type", "");
  if (type == "BertProcessing") {
    // Each marker is a pair of token text and id, so element 1 is the id.
    ids.push_back(processor.at(before ? "cls" : "sep").at(1).get<std::int64_t>());
    return ids;
  }
  if (type != "TemplateProcessing") return std::unexpected(fmt::format("post_processor type '{}' is not supported", type));
  const json& special = processor.at("special_tokens");
  bool seen_sequence = false;
  for (const json& piece : processor.at("single")) {
    if (piece.contains("Sequence")) {
      seen_sequence = true;
      continue;
    }
    // For a template of [CLS], sequence, [SEP], `before` = true keeps [CLS] and skips [SEP], since
    // by then seen_sequence is true; `before` = false does the reverse.
    if (seen_sequence == before) continue;
    const auto& name = piece.at("SpecialToken").at("id").get_ref<const std::string&>();
    for (const json& id : special.at(name).at("ids")) ids.push_back(id.get<std::int64_t>());
  }
  return ids;
}

}  // namespace

// The tokeniser is filled in place and handed out only when everything was read; an error return
// discards the half-built object. The vocabulary has to be loaded first, because the unknown and
// padding ids are looked up in it.
std::expected<std::unique_ptr<WordPieceTokenizer>, std::string> WordPieceTokenizer::from_json(std::string_view text) {
  std::unique_ptr<WordPieceTokenizer> tokenizer(new WordPieceTokenizer());
  try {
    const json description = json::parse(text);
    const json& model = description.at("model");
    if (setting<std::string>(model, "type", "") != "WordPiece") return std::unexpected(std::string("model type is not WordPiece"));
    for (const auto& [piece, id] : model.at("vocab").items()) tokenizer->vocab_.emplace(piece, id.get<std::int64_t>());
    const auto unk = tokenizer->vocab_.find(setting<std::string>(model, "unk_token", "[UNK]"));
    // encode_word falls back on this id for words it cannot split, so a vocabulary without it is
    // refused.
    if (unk == tokenizer->vocab_.end()) return std::unexpected(std::string("the unknown token is not in the vocabulary"));
    tokenizer->unk_id_ = unk->second;
    tokenizer->subword_prefix_ = setting<std::string>(model, "continuing_subword_prefix", "##");
    tokenizer->max_chars_per_word_ = setting<std::size_t>(model, "max_input_chars_per_word", 100);

    const json& normalizer = description.at("normalizer");
    if (!normalizer.is_null()) {
      if (setting<std::string>(normalizer, "type", "") != "BertNormalizer") {
        return std::unexpected(std::string("normalizer type is not BertNormalizer"));
      }
      tokenizer->clean_text_ = setting(normalizer, "clean_text", true);
      tokenizer->handle_chinese_chars_ = setting(normalizer, "handle_chinese_chars", true);
      tokenizer->lowercase_ = setting(normalizer, "lowercase", true);
      // A null strip_accents follows lowercase, as a missing one does.
      tokenizer->strip_accents_ = setting(normalizer, "strip_accents", tokenizer->lowercase_);
    } else {
      // A null normaliser means the text is taken as it is, so the flags are all switched off.
      tokenizer->clean_text_ = tokenizer->handle_chinese_chars_ = tokenizer->lowercase_ = tokenizer->strip_accents_ = false;
    }
    if (setting<std::string>(description.at("pre_tokenizer"), "type", "") != "BertPreTokenizer") {
      return std::unexpected(std::string("pre_tokenizer type is not BertPreTokenizer"));
    }

    const json& processor = description.at("post_processor");
    auto prefix = marker_ids(processor, true);
    auto suffix = marker_ids(processor, false);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    if (!suffix) return std::unexpected(std::move(suffix.error()));
    tokenizer->prefix_ids_ = std::move(*prefix);
    tokenizer->suffix_ids_ = std::move(*suffix);

    // The padding section's pad_id wins over the "[PAD]" entry of the vocabulary, and 0 is the
    // last resort.
    const auto pad = tokenizer->vocab_.find(std::string_view("[PAD]"));
    tokenizer->pad_id_ = pad == tokenizer->vocab_.end() ? 0 : pad->second;
    if (const auto padding = description.find("padding"); padding != description.end() && padding->is_object()) {
      tokenizer->pad_id_ = setting<std::int64_t>(*padding, "pad_id", tokenizer->pad_id_);
    }
    // Tokens marked "normalized" are matched after normalisation, as ordinary vocabulary entries are.
    for (const json& added : setting(description, "added_tokens", json::array())) {
      if (setting(added, "normalized", false)) continue;
      std::string content = added.at("content").get<std::string>();
      // An empty token would match at every position without moving encode's scan forward, and it
      // has no first byte to register.
      if (content.empty()) continue;
      tokenizer->added_first_bytes_.set(static_cast<unsigned char>(content.front()));
      tokenizer->added_.push_back({std::move(content), added.at("id").get<std::int64_t>()});
    }
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  return tokenizer;
}

// Returns the longest added token that starts at `pos`, or nullptr. `pos` must lie inside the
// text. The set of first bytes rules out most positions without walking the list.
const WordPieceTokenizer::AddedToken* WordPieceTokenizer::added_token_at(std::string_view text, std::size_t pos) const {
  if (!added_first_bytes_.test(static_cast<unsigned char>(text[pos]))) return nullptr;
  const AddedToken* longest = nullptr;
  for (const AddedToken& token : added_) {
    if (text.substr(pos).starts_with(token.content) &&
        (longest == nullptr || token.content.size() > longest->content.size())) {
      longest = &token;
    }
  }
  return longest;
}

std::vector<std::int64_t> WordPieceTokenizer::encode(std::string_view text, std::size_t max_tokens) const {
  std::vector<std::int64_t> ids(prefix_ids_);
  const std::size_t markers = prefix_ids_.size() + suffix_ids_.size();
  // The limit covers prefix and text, with the suffix already set aside. With one marker on each
  // side, a maximum of 8 gives 7: the prefix and up to 6 pieces. A maximum of 1 is raised to the 2
  // markers, giving a limit of 1 and no text.
  const std::size_t limit = std::max(max_tokens, markers) - suffix_ids_.size();
  std::size_t segment_start = 0;
  // Added tokens are looked for in the raw text, before normalisation could lower-case "[MASK]" or
  // split it at its brackets.
  for (std::size_t pos = 0; pos < text.size() && ids.size() < limit;) {
    if (const AddedToken* added = added_token_at(text, pos)) {
      // The text before the token goes first to keep the ids in order. It may already fill the
      // limit; the token's id is appended regardless and cut off after the loop.
      encode_segment(text.substr(segment_start, pos - segment_start), limit, ids);
      ids.push_back(added->id);
      pos += added->content.size();
      segment_start = pos;
    } else {
      ++pos;
    }
  }
  if (segment_start < text.size()) encode_segment(text.substr(segment_start), limit, ids);
  // A word's pieces are appended together, so the last word can run past the limit. The cut comes
  // before the suffix so that the end marker survives.
  ids.resize(std::min(ids.size(), limit));
  ids.insert(ids.end(), suffix_ids_.begin(), suffix_ids_.end());
  return ids;
}

void WordPieceTokenizer::encode_segment(std::string_view segment, std::size_t limit,
                                        std::vector<std::int64_t>& out) const {
  if (segment.empty() || out.size() >= limit) return;
  // Clean-up and CJK spacing, code point by code point; invalid UTF-8 reads as U+FFFD and is dropped.
  std::u32string cleaned;
  cleaned.reserve(segment.size());
  bool ascii = true;
  for (std::int32_t i = 0, length = static_cast<std::int32_t>(segment.size()); i < length;) {
    UChar32 c;
    U8_NEXT(segment.data(), i, length, c);
    // With clean_text_ off, the replacement character stays in the text.
    if (c < 0) c = 0xFFFD;
    if (clean_text_) {
      if (c == 0 || c == 0xFFFD || is_control(c)) continue;
      if (is_whitespace(c)) c = ' ';
    }
    // The added spaces make the word loop below end a word on both sides of the ideograph.
    if (handle_chinese_chars_ && is_chinese(c)) {
      cleaned.push_back(' ');
      cleaned.push_back(c);
      cleaned.push_back(' ');
    } else {
      cleaned.push_back(c);
    }
    ascii = ascii && c < 0x80;
  }
  // Non-spacing marks lie outside ASCII, so pure ASCII text can skip the ICU round trip.
  if (strip_accents_ && !ascii) cleaned = strip_accents(cleaned);
  std::u32string normalized;
  if (lowercase_) {
    normalized.reserve(cleaned.size());
    for (const char32_t c : cleaned) append_lower(normalized, static_cast<UChar32>(c));
  } else {
    normalized = std::move(cleaned);
  }

  // Words end at white space; each punctuation mark is a word of its own.
  std::string word;
  for (const char32_t c : normalized) {
    if (out.size() >= limit) return;  // the rest would be cut off anyway
    const auto code = static_cast<UChar32>(c);
    if (is_whitespace(code)) {
      encode_word(word, out);
      word.clear();
    } else if (is_punctuation(code)) {
      // Ends the word collected so far, then encodes the mark alone: "don't" becomes "don", "'"
      // and "t".
      encode_word(word, out);
      word.clear();
      append_utf8(word, code);
      encode_word(word, out);
      word.clear();
    } else {
      append_utf8(word, code);
    }
  }
  // The last word has no white space or punctuation after it to end it.
  encode_word(word, out);
}

// Greedy longest match from the left. With "play" and "##ing" in the vocabulary but not "playing",
// the end moves back from "playing" to "play", then the rest is found as "##ing". If some part
// matches nothing, the whole word becomes a single unknown id.
void WordPieceTokenizer::encode_word(std::string_view word, std::vector<std::int64_t>& out) const {
  if (word.empty()) return;
  std::size_t chars = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes: "é" takes two bytes and
  // counts once.
  for (const char byte : word) chars += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  if (chars > max_chars_per_word_) {
    out.push_back(unk_id_);
    return;
  }
  const std::size_t first = out.size();
  std::string candidate;
  for (std::size_t start = 0; start < word.size();) {
    std::size_t end = word.size();
    std::optional<std::int64_t> found;
    while (start < end) {
      candidate.clear();
      // Pieces after the first are stored with the prefix, so "ing" inside a word is a different
      // entry from a word "ing".
      if (start > 0) candidate = subword_prefix_;
      candidate.append(word.substr(start, end - start));
      if (const auto it = vocab_.find(candidate); it != vocab_.end()) {
        found = it->second;
        break;
      }
      do --end;  // back to the previous character boundary
      while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
    }
    if (!found) {
      // Takes back the pieces already appended for this word, leaving earlier words untouched.
      out.resize(first);
      out.push_back(unk_id_);
      return;
    }
    out.push_back(*found);
    start = end;
  }
}

}  // namespace kestrova::semantic::embedding
