// Short generated English sentences for the semantic benchmarks: "the <adjective> <noun> <verb> the
// <adjective> <noun> <place>", 9 to 11 words over a vocabulary of about 140, so that texts share
// words and topics the way real records do and their embeddings form neighbourhoods.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace kestrova::bench {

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

// `count` sentences from the seed.
inline std::vector<std::string> generated_sentences(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(generated_sentence(random));
  return out;
}

}  // namespace kestrova::bench
