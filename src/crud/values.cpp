/*
 * Parallel work here stores each result in the slot of its own index, and a sequential pass then
 * gathers the slots, so tasks never append to a shared list and input order survives any
 * scheduling.
 */
#include "src/crud/values.hpp"

#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace kestrova::crud {
namespace {

// Runs each(i) for every index below `count`, spread over the data-parallel pool.
template <typename Each>
void for_each_index(std::size_t count, Each&& each) {
  // Returns only once every index is done, so callbacks may capture the caller's locals by
  // reference; a count of 0 runs nothing.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) each(i);
  });
}

}  // namespace

SplitKeys split_key_texts(const std::vector<std::string>& texts) {
  // An empty slot marks a rejected text: "7", "x", "+7" give keys 7, 7 and rejected "x".
  std::vector<std::optional<Key>> parsed(texts.size());
  for_each_index(texts.size(), [&](std::size_t i) {
    if (auto key = parse_decimal_key(texts[i])) parsed[i] = *key;
  });
  SplitKeys split;
  split.keys.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (parsed[i]) {
      split.keys.push_back(*parsed[i]);
    } else {
      split.rejected.push_back(texts[i]);
    }
  }
  return split;
}

ValueReader::ValueReader(const StoreRequest& request, const server::ServerArgsMainArgs& handles)
    : side_(side_of(request)),
      handles_(handles),
      store_(store_of(request)),
      keyspace_(keyspace_of(request)),
      options_{request.with_pointers, request.pointers_metadata, request.key_included} {}

ValuesRead read_values(const ValueReader& reader, const std::vector<Key>& keys) {
  ValuesRead read;
  read.values.reserve(keys.size());
  // Only a starting capacity: 25 keys reserve 2 places, and the list grows if more fail.
  read.missing.reserve(keys.size() / 10);
  for (const Key key : keys) {
    if (auto value = reader.read(key)) {
      read.values.push_back(std::move(*value));
    } else {
      read.missing.push_back(key);
    }
  }
  return read;
}

ValuesRead read_values_in_parallel(const ValueReader& reader, const std::vector<Key>& keys) {
  std::vector<std::optional<std::string>> values(keys.size());
  for_each_index(keys.size(), [&](std::size_t i) {
    // A failed read leaves its slot empty, while an empty text that was read still counts as a
    // value.
    if (auto value = reader.read(keys[i])) values[i] = std::move(*value);
  });
  ValuesRead read;
  read.values.reserve(keys.size());
  // Values close up over gaps: if key 2 of 1, 2, 3 fails, values[1] belongs to key 3.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (values[i]) {
      read.values.push_back(std::move(*values[i]));
    } else {
      read.missing.push_back(keys[i]);
    }
  }
  return read;
}

}  // namespace kestrova::crud
