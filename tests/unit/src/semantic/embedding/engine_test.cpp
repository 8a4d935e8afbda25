// The engines of the two shipped models, each loaded once for this binary from the installed files:
// vectors against reference embeddings computed once with the reference runtime (golden.json), batches
// across the 64-text slices, the normalisation rule, and the load failures.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrova_external_utils/traits/fs_operations.hpp"
#include "src/semantic/embedding/engine.hpp"
#include "src/semantic/embedding/model_files.hpp"

namespace kestrova::semantic::embedding {
namespace {

// Made on the first call and shared by the tests of this process. The process id in the name keeps
// two runs at the same time apart, and whatever an earlier process with the same id left there is
// removed before the directory is made anew.
const std::filesystem::path& scratch_dir() {
  static const auto dir = [] {
    auto path = std::filesystem::temp_directory_path() / ("kestrova_engine_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    std::atexit([] { std::filesystem::remove_all(scratch_dir()); });
    return path;
  }();
  return dir;
}

// Each shipped model once per binary and thread layout, its cache directory filled from the installed
// copy. Never released: the engines outlive the tests, up to the inference library's own teardown at exit.
EmbeddingEngine& engine(const std::string& key, EngineThreads threads = {.lanes = 1, .threads = 2}) {
  static auto& engines = *new std::map<std::tuple<std::string, std::size_t, std::size_t>, std::shared_ptr<EmbeddingEngine>>();
  // Indexing the map adds an empty slot for a key and layout seen for the first time: minilm with
  // 1 lane and 2 threads, and minilm with 4 lanes and 1 thread, are two engines. A failed load
  // throws before the slot is filled, so the next call with the same arguments tries again.
  auto& slot = engines[{key, threads.lanes, threads.threads}];
  if (!slot) {
    auto loaded = EmbeddingEngine::load_from(*find_model(key), scratch_dir() / key, installed_models_dir(), threads);
    // Thrown because an ASSERT returns from its function without a value, which a function
    // returning a reference cannot do; the framework reports the exception as a failure of the
    // running test.
    if (!loaded) throw std::runtime_error(loaded.error().to_string());
    slot = *loaded;
  }
  return *slot;
}

// Takes its length from the first vector, so the second must be at least as long. The lengths are
// divided out, so vectors of different norm can still give 1; a zero vector gives NaN, which fails
// the comparisons made here.
float cosine(const Embedding& a, const Embedding& b) {
  float dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return dot / std::sqrt(na * nb);
}

float norm(const Embedding& v) {
  float squares = 0;
  for (const float x : v) squares += x * x;
  return std::sqrt(squares);
}

TEST(EmbeddingEngine, MatchesTheReferenceEmbeddingsInOneBatch) {
  // The file holds the texts next to their vectors, so the inputs and the expected results cannot
  // drift apart. A model key missing from it makes at() throw and fails the test instead of
  // comparing nothing.
  const auto golden = nlohmann::json::parse(*traits::read_file_bytes(std::string(KESTROVA_TEST_DATA_DIR) + "/golden.json"));
  for (const std::string key : {"minilm", "bge-small"}) {
    std::vector<std::string> texts;
    std::vector<Embedding> expected;
    for (const auto& item : golden.at("embeddings").at(key)) {
      texts.push_back(item.at("text").get<std::string>());
      expected.push_back(item.at("vector").get<Embedding>());
    }
    auto vectors = engine(key).embed_batch(texts);
    ASSERT_TRUE(vectors) << vectors.error().to_string();
    ASSERT_EQ(vectors->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Checked before the comparison because cosine() indexes the expected vector by the size of
      // this one.
      ASSERT_EQ((*vectors)[i].size(), 384u);
      // The cosine only shows that the direction agrees: a vector twice as long would pass here as
      // well. The norm check on the next line is what pins the unit length.
      EXPECT_GE(cosine((*vectors)[i], expected[i]), 0.9999f) << key << ": " << texts[i].substr(0, 40);
      EXPECT_NEAR(norm((*vectors)[i]), 1.0f, 1e-5f);
    }
  }
}

// Both models must keep the related pair ahead by a margin of 0.3. For minilm the exact values are
// pinned too: about 0.755 against -0.017, a gap of about 0.77, so a change in pooling or
// tokenising that still ranks correctly can be noticed.
TEST(EmbeddingEngine, RanksRelatedSentencesAboveUnrelatedOnes) {
  for (const std::string key : {"minilm", "bge-small"}) {
    const std::vector<std::string> texts = {"A man is eating food.", "A man is eating a piece of bread.",
                                            "The stock market fell today."};
    auto v = engine(key).embed_batch(texts);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_GT(cosine((*v)[0], (*v)[1]), cosine((*v)[0], (*v)[2]) + 0.3f) << key;
  }
  auto v = engine("minilm").embed_batch(std::vector<std::string>{"A man is eating food.",
                                                                 "A man is eating a piece of bread.",
                                                                 "The stock market fell today."});
  EXPECT_NEAR(cosine((*v)[0], (*v)[1]), 0.755f, 0.01f);
  EXPECT_NEAR(cosine((*v)[0], (*v)[2]), -0.017f, 0.01f);
}

TEST(EmbeddingEngine, KeepsInputOrderAcrossSlicesAndAgreesWithSingleQueries) {
  std::vector<std::string> texts;
  // Each third text, from number 0 on, lacks the ending, so neighbours differ in length as well as
  // in their number, and a result put in the wrong place is compared with the vector of another
  // text.
  for (int i = 0; i < 70; ++i) texts.push_back("sentence number " + std::to_string(i) + (i % 3 ? " about cats" : ""));
  auto& minilm = engine("minilm");
  auto batch = minilm.embed_batch(texts);
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ(batch->size(), 70u);
  // 70 texts fill one slice of 64 and leave 6 for the next. Indexes 63 and 64 are the two sides of
  // that border; 0, 1 and 69 cover the ends.
  for (const std::size_t i : {0u, 1u, 63u, 64u, 69u}) {
    auto single = minilm.embed_query(texts[i]);
    ASSERT_TRUE(single) << single.error().to_string();
    EXPECT_GE(cosine((*batch)[i], *single), 0.9999f) << i;
  }
  // An empty batch is a success with no vectors, not an error.
  auto none = minilm.embed_batch({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Lanes sort the texts by length and batch them differently from one lane; only the padding of a
// batch changes, which the mask hides from the pooled vector up to float rounding.
TEST(EmbeddingEngine, LanesGiveTheVectorsOfOneThread) {
  std::vector<std::string> texts;
  std::string long_text;
  for (int w = 0; w < 200; ++w) long_text += (w % 7 ? "lava " : "volcano ");
  for (int i = 0; i < 21; ++i) {
    // Texts of uneven length in no sorted order: the number of added words is i * 13 modulo 60, so
    // text 4 gets 52 words, text 5 gets 5 and text 0 none. Text 10 is replaced by the one of 200
    // words, which puts the longest in the middle, where sorting by length has to move it and its
    // result has to come back to place 10.
    std::string text = R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i * 37) + "\"}";
    for (int w = 0; w < (i * 13) % 60; ++w) text += " word" + std::to_string(w % 11);
    texts.push_back(i == 10 ? long_text : text);
  }
  for (const std::string key : {"minilm", "bge-small"}) {
    // One thread per lane on both sides, so the number of lanes is the only difference between the
    // two engines.
    auto single = engine(key, {.lanes = 1, .threads = 1}).embed_batch(texts);
    auto lanes = engine(key, {.lanes = 4, .threads = 1}).embed_batch(texts);
    ASSERT_TRUE(single) << single.error().to_string();
    ASSERT_TRUE(lanes) << lanes.error().to_string();
    ASSERT_EQ(lanes->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      ASSERT_EQ((*lanes)[i].size(), (*single)[i].size());
      // The largest difference in a single component is compared, not the cosine, which would
      // average out one component that is off.
      float largest = 0;
      for (std::size_t d = 0; d < (*lanes)[i].size(); ++d) {
        largest = std::max(largest, std::abs((*lanes)[i][d] - (*single)[i][d]));
      }
      EXPECT_LE(largest, 2e-5f) << key << " text " << i;
    }
  }
}

// Covers both sides of the limit: a zero vector, which would otherwise be divided by zero, a
// length of 1e-8, and {3, 4}, whose length 5 gives 0.6 and 0.8.
TEST(Normalize, ScalesToUnitLengthUnlessTheLengthIsAtMostEpsilon) {
  Embedding zeros(4, 0.0f);
  normalize(zeros);
  EXPECT_EQ(zeros, Embedding(4, 0.0f));
  Embedding tiny = {1e-8f, 0.0f};  // length below the float epsilon: unchanged
  normalize(tiny);
  EXPECT_EQ(tiny, (Embedding{1e-8f, 0.0f}));
  Embedding v = {3.0f, 4.0f};
  normalize(v);
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
}

TEST(EmbeddingEngine, LoadFailuresNameTheKeyOrTheFile) {
  // Keys must match exactly: wrong case, nothing at all and an underscore for the hyphen are
  // refused alike, and the message quotes the key as it was given.
  for (const std::string key : {"MiniLM", "", "bge_small"}) {
    auto engine = EmbeddingEngine::load(key, {});
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().kind(), SemanticError::Kind::NoSuchModel);
    EXPECT_EQ(engine.error().to_string(), "unknown embedding model key '" + key + "'");
  }
  // Exists but holds no models, so the load fails on the missing file and not on the directory.
  const auto empty = scratch_dir() / "nothing-installed";
  std::filesystem::create_directories(empty);
  auto missing = EmbeddingEngine::load_from(*find_model("minilm"), scratch_dir() / "fresh-cache", empty, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SemanticError::Kind::ModelLoad);
  EXPECT_NE(missing.error().to_string().find("failed to load embedding model 'minilm': model file " +
                                             (empty / "minilm" / "model.onnx").string() + " is not installed"),
            std::string::npos)
      << missing.error().to_string();

  // A tampered installed file is refused by its digest, and the cache keeps nothing usable from it.
  std::filesystem::create_directories(empty / "minilm");
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the load reads it.
  std::ofstream(empty / "minilm" / "model.onnx") << "not a model";
  auto tampered = EmbeddingEngine::load_from(*find_model("minilm"), scratch_dir() / "fresh-cache", empty, {});
  ASSERT_FALSE(tampered);
  EXPECT_NE(tampered.error().to_string().find("model.onnx: SHA-256 "), std::string::npos) << tampered.error().to_string();
  EXPECT_NE(tampered.error().to_string().find("does not match the pinned"), std::string::npos);

  // The key is known, but the message names the path in the cache directory, where the case of
  // minilm above names the installed copy.
  auto unshipped = EmbeddingEngine::load_from(*find_model("bge-base"), scratch_dir() / "bge-base", empty, {});
  ASSERT_FALSE(unshipped);
  EXPECT_NE(unshipped.error().to_string().find("model file " + (scratch_dir() / "bge-base" / "model.onnx").string() +
                                               " not found"),
            std::string::npos)
      << unshipped.error().to_string();
}

}  // namespace
}  // namespace kestrova::semantic::embedding
