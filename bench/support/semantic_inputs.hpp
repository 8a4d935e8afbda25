// What the semantic-search benchmarks share: a scratch base directory, sizes read from the environment,
// the short sentences and the random or clustered unit vectors they index, the exact nearest neighbours
// that recall is measured against, and the in-memory records that hold the sentences.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrova_external_utils/keys/key.hpp"
#include "src/root_inmemory/structure.hpp"
#include "src/root_item/structure.hpp"

namespace kestrova::bench {

// A directory of this process below the temporary directory, made the server's base directory (the
// configurations file lives below it); the first call fixes it.
inline const std::filesystem::path& scratch_base_dir(const std::string& prefix) {
  static const auto dir = [&] {
    auto path = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
    ::setenv("KESTROVA_BASE_DIR", path.c_str(), 1);
    return path;
  }();
  return dir;
}

// The count the environment variable names, or `fallback` when it is not set.
inline std::size_t count_from_env(const char* variable, std::size_t fallback) {
  const char* count = std::getenv(variable);
  return count ? std::stoul(count) : fallback;
}

// Ten words drawn from a small vocabulary, ending with a full stop.
inline std::string ten_word_sentence(std::mt19937& random) {
  static const char* words[] = {"the",   "quick", "brown",  "fox",    "jumps", "over",  "lazy",   "dog",
                                "market", "fell",  "today",  "man",    "eating", "bread", "piece",  "food",
                                "river", "bank",  "money",  "garden", "green", "house", "window", "light"};
  std::string text;
  for (int w = 0; w < 10; ++w) text += std::string(w ? " " : "") + words[random() % std::size(words)];
  return text + ".";
}

// A short English sentence, "the <adjective> <noun> <verb> the <adjective> <noun> <place>": 9 to 11
// words over a vocabulary of about 140, so that texts share words and topics the way real records do and
// their embeddings form neighbourhoods.
inline std::string generated_sentence(std::mt19937& random) {
  static const std::vector<std::string> adjectives = {
      "old",    "new",    "red",   "green",   "quiet",  "noisy", "cheap",  "expensive", "small",  "large",
      "broken", "shiny",  "fresh", "wooden",  "modern", "rusty", "gentle", "angry",     "sleepy", "clever",
      "bright", "dark",   "warm",  "cold",    "famous", "local", "tiny",   "heavy",     "soft",   "busy"};
  static const std::vector<std::string> nouns = {
      "bike",    "car",     "dog",     "cat",    "teacher", "doctor",   "market", "river",   "garden", "house",
      "window",  "bread",   "coffee",  "laptop", "phone",   "guitar",   "piano",  "chair",   "table",  "train",
      "airport", "student", "farmer",  "bank",   "company", "engineer", "child",  "kitchen", "bridge", "forest"};
  static const std::vector<std::string> verbs = {
      "repairs", "sells",   "buys",   "paints",  "watches", "cleans", "finds",  "loses",   "carries", "visits",
      "builds",  "follows", "cooks",  "plays",   "moves",   "orders", "opens",  "closes",  "needs",   "likes",
      "breaks",  "fixes",   "brings", "studies", "leaves",  "checks", "drives", "washes",  "hides",   "shares"};
  static const std::vector<std::string> places = {
      "in the city",        "near the station",   "at the weekend",    "after lunch",
      "before the storm",   "by the lake",        "in the morning",    "at night",
      "on the main street", "behind the school",  "during the sale",   "in a small village",
      "next to the bakery", "under the old tree", "for the neighbours", "at the harbour"};
  const auto pick = [&](const std::vector<std::string>& words) { return words[random() % words.size()]; };
  return "the " + pick(adjectives) + " " + pick(nouns) + " " + pick(verbs) + " the " + pick(adjectives) + " " +
         pick(nouns) + " " + pick(places) + ".";
}

// `count` such sentences from the seed.
inline std::vector<std::string> generated_sentences(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(generated_sentence(random));
  return out;
}

// A random vector of unit length, its direction drawn uniformly.
inline std::vector<float> random_unit_vector(std::mt19937& random, std::size_t dimensions) {
  std::normal_distribution<float> normal;
  std::vector<float> vector(dimensions);
  float norm = 0;
  for (float& x : vector) {
    x = normal(random);
    norm += x * x;
  }
  for (float& x : vector) x /= std::sqrt(norm);
  return vector;
}

// Vectors the way embeddings lie: `count` unit vectors of `dimensions` around `clusters` random unit
// centres, each centre plus Gaussian noise of `spread` per component (0.04 in 384 dimensions puts a
// vector about 0.8 in cosine from its centre, as a text is from its topic), normalised; vector i belongs to
// cluster i % clusters. The same seed gives the same centres, so a second call with another `first_index`
// draws more vectors of the same clusters (queries that are not in the index).
inline std::vector<std::vector<float>> clustered_unit_vectors(std::size_t count, std::size_t dimensions,
                                                              std::size_t clusters, std::uint32_t seed,
                                                              std::uint32_t draw = 0, float spread = 0.04F) {
  std::mt19937 random(seed);
  std::vector<std::vector<float>> centres;
  for (std::size_t c = 0; c < clusters; ++c) centres.push_back(random_unit_vector(random, dimensions));
  std::mt19937 noise_random(seed * 7919U + draw + 1);
  std::normal_distribution<float> normal(0.0F, spread);
  std::vector<std::vector<float>> out(count);
  for (std::size_t v = 0; v < count; ++v) {
    out[v] = centres[v % clusters];
    float norm = 0;
    for (float& x : out[v]) {
      x += normal(noise_random);
      norm += x * x;
    }
    for (float& x : out[v]) x /= std::sqrt(norm);
  }
  return out;
}

// For each query, the indexes of its `k` nearest of `base` by cosine, nearest first: the exact answer an
// approximate index is measured against. Brute force over `threads` threads.
inline std::vector<std::vector<std::size_t>> exact_top_k(const std::vector<std::vector<float>>& base,
                                                         const std::vector<std::vector<float>>& queries,
                                                         std::size_t k, unsigned threads) {
  std::vector<float> norms(base.size());
  for (std::size_t v = 0; v < base.size(); ++v) {
    float squares = 0;
    for (const float x : base[v]) squares += x * x;
    norms[v] = std::sqrt(squares);
  }
  std::vector<std::vector<std::size_t>> exact(queries.size());
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<std::pair<float, std::size_t>> scored(base.size());
      for (std::size_t q = t; q < queries.size(); q += threads) {
        for (std::size_t v = 0; v < base.size(); ++v) {
          float dot = 0;
          for (std::size_t i = 0; i < base[v].size(); ++i) dot += queries[q][i] * base[v][i];
          scored[v] = {-dot / norms[v], v};
        }
        const std::size_t top = std::min(k, scored.size());
        std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(top), scored.end());
        for (std::size_t i = 0; i < top; ++i) exact[q].push_back(scored[i].second);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return exact;
}

// Stores `text` as the record `key` of the in-memory keyspace s/k, creating the keyspace and the key's
// volume when missing.
inline void put_inmemory_text(root_inmemory::RootInmemory& root, Key key, std::string text) {
  const std::uint32_t volume = key_volume(key);
  if (!root.add_new_store_and_keyspace("s", "k", {volume}, false)) (void)root.add_volume("s", "k", volume);
  root_item::RootItem item;
  item.value = std::move(text);
  auto archive = item.convert_to_bytes_zero_copy();
  (*root.find_key_map("s", "k", key))->insert_or_assign(key, std::move(*archive));
}

}  // namespace kestrova::bench
