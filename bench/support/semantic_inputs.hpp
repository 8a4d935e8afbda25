// What the semantic-search benchmarks share: a scratch base directory, sizes read from the environment,
// the short sentences and random unit vectors they index, and the in-memory records that hold the
// sentences.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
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

// Stores `text` as the record `key` of the in-memory keyspace s/k, creating the keyspace and the key's
// volume when missing.
inline void put_inmemory_text(root_inmemory::RootInmemory& root, Key key, std::string text) {
  const std::uint32_t volume = key_volume(key);
  if (!root.add_new_store_and_keyspace("s", "k", {volume}, false)) (void)root.add_volume("s", "k", volume);
  auto archive = root_item::RootItem{.value = std::move(text)}.convert_to_bytes_zero_copy();
  (*root.find_key_map("s", "k", key))->insert_or_assign(key, std::move(*archive));
}

}  // namespace kestrova::bench
