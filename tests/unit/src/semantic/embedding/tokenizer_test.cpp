// The tokenisers against ids produced once by the reference tokeniser from the installed models'
// descriptions (golden.json), the settings a description may not leave out, and the SentencePiece
// numbering on a tiny model trained here.
#include <sentencepiece_trainer.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "src/semantic/embedding/model_files.hpp"
#include "src/semantic/embedding/sentencepiece.hpp"
#include "src/semantic/embedding/wordpiece.hpp"

namespace kestrova::semantic::embedding {
namespace {

nlohmann::json golden() {
  return nlohmann::json::parse(*traits::read_file_bytes(std::string(KESTROVA_TEST_DATA_DIR) + "/golden.json"));
}

// The ids are compared whole, including the markers at both ends, so a difference in normalising,
// splitting or numbering shows up. The limit of 512 is the same one for both models.
TEST(WordPieceTokenizer, MatchesTheReferenceIdsOfBothShippedVocabularies) {
  const nlohmann::json cases = golden().at("tokens");
  for (const std::string key : {"minilm", "bge-small"}) {
    auto tokenizer = open_tokenizer(TokenizerKind::WordPiece, installed_models_dir() / key / "tokenizer.json");
    ASSERT_TRUE(tokenizer) << tokenizer.error();
    for (const auto& item : cases.at(key)) {
      const auto text = item.at("text").get<std::string>();
      EXPECT_EQ((*tokenizer)->encode(text, 512), item.at("ids").get<std::vector<std::int64_t>>())
          << key << ": " << text.substr(0, 60);
    }
  }
}

// A description cut down to what the tokeniser reads: vocabulary, markers and settings.
std::string description(const std::string& normalizer = R"({"type":"BertNormalizer","lowercase":true})",
                        const std::string& model_type = "WordPiece") {
  // The normalizer goes in as bare JSON, so it may be an object or null, while the model type is
  // put between quotes. The ids 0 to 9 are small enough to read the expected results below
  // straight from the vocabulary, and the limit of 12 characters makes a word that is too long
  // easy to write.
  return R"({"added_tokens":[{"id":4,"content":"[MASK]","normalized":false}],"normalizer":)" + normalizer +
         R"(,"pre_tokenizer":{"type":"BertPreTokenizer"},"post_processor":{"type":"BertProcessing","cls":["[CLS]",2],"sep":["[SEP]",3]},)"
         R"("model":{"type":")" + model_type +
         R"(","unk_token":"[UNK]","max_input_chars_per_word":12,"vocab":{"[PAD]":0,"[UNK]":1,"[CLS]":2,"[SEP]":3,"[MASK]":4,"un":5,"##aff":6,"##able":7,"a":8,",":9}}})";
}

// In the results 2 and 3 are the markers that open and close a text. The first case is lowercased
// and then split into the longest known pieces from the left: un (5), ##aff (6), ##able (7).
TEST(WordPieceTokenizer, SplitsGreedilyKeepsMarkersAndCutsAtTheLimit) {
  auto tokenizer = WordPieceTokenizer::from_json(description());
  ASSERT_TRUE(tokenizer) << tokenizer.error();
  const auto& t = **tokenizer;
  EXPECT_EQ(t.encode("Unaffable", 512), (std::vector<std::int64_t>{2, 5, 6, 7, 3}));
  // A word with one unknown piece is one [UNK]; a word longer than the per-word limit too.
  EXPECT_EQ(t.encode("unaffx a", 512), (std::vector<std::int64_t>{2, 1, 8, 3}));
  EXPECT_EQ(t.encode("unaffableunaffable", 512), (std::vector<std::int64_t>{2, 1, 3}));
  // The marker is taken out whole before the text is split at punctuation; its brackets would
  // otherwise become pieces of their own. The comma (9) ends a word without a space.
  EXPECT_EQ(t.encode("a,[MASK]a", 512), (std::vector<std::int64_t>{2, 8, 9, 4, 8, 3}));
  // The limit counts both markers: of four words two fit, and the closing marker is kept.
  EXPECT_EQ(t.encode("a a a a", 4), (std::vector<std::int64_t>{2, 8, 8, 3}));
  EXPECT_EQ(t.encode("", 512), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(t.pad_id(), 0);
}

// In turn: a normalizer of another type, a model of another type, text that is not JSON, and valid
// JSON without the settings. Each is an error result instead of a tokeniser working on guesses.
TEST(WordPieceTokenizer, RefusesDescriptionsItCannotFollow) {
  EXPECT_FALSE(WordPieceTokenizer::from_json(description(R"({"type":"NFC"})")));
  EXPECT_FALSE(WordPieceTokenizer::from_json(description(R"(null)", "BPE")));
  EXPECT_FALSE(WordPieceTokenizer::from_json("{"));
  EXPECT_FALSE(WordPieceTokenizer::from_json("{}"));
}

TEST(SentencePieceTokenizer, NumbersPiecesAsTheMultilingualModelsDo) {
  const auto dir = std::filesystem::temp_directory_path() / ("kestrova_sp_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner scope closes the corpus, and so flushes it, before the trainer reads the file.
    std::ofstream corpus(dir / "corpus.txt");
    for (int i = 0; i < 200; ++i) corpus << "the quick brown fox jumps over the lazy dog " << i << "\n";
  }
  // The trainer adds .model to the prefix, which gives the name sentencepiece.bpe.model opened
  // below. Its vocabulary has only 40 pieces, so the test checks ranges and markers, not exact ids
  // of words.
  const auto status = sentencepiece::SentencePieceTrainer::Train(
      "--input=" + (dir / "corpus.txt").string() + " --model_prefix=" + (dir / "sentencepiece.bpe").string() +
      " --vocab_size=40 --model_type=unigram --minloglevel=2");
  ASSERT_TRUE(status.ok()) << status.ToString();

  auto tokenizer = open_tokenizer(TokenizerKind::SentencePiece, dir / "sentencepiece.bpe.model");
  ASSERT_TRUE(tokenizer) << tokenizer.error();
  const auto ids = (*tokenizer)->encode("the lazy fox", 512);
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(ids.front(), SentencePieceTokenizer::kBegin);
  EXPECT_EQ(ids.back(), SentencePieceTokenizer::kEnd);
  // Leaves out the first and last id, which are the markers. The words come from the corpus, so
  // each piece must be numbered above the unknown one.
  for (std::size_t i = 1; i + 1 < ids.size(); ++i) EXPECT_GT(ids[i], SentencePieceTokenizer::kUnknown);
  // A character the model never saw is its unknown piece, numbered 3.
  const auto unknown = (*tokenizer)->encode("\xE2\x82\xAC", 512);
  EXPECT_NE(std::find(unknown.begin(), unknown.end(), SentencePieceTokenizer::kUnknown), unknown.end());
  // Cut to the limit exactly: the text alone has more letters and words than four ids can hold
  // with the markers.
  EXPECT_EQ((*tokenizer)->encode("the quick brown fox jumps", 4).size(), 4u);
  EXPECT_EQ((*tokenizer)->pad_id(), SentencePieceTokenizer::kPad);
  EXPECT_FALSE(open_tokenizer(TokenizerKind::SentencePiece, dir / "missing.model"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrova::semantic::embedding
