// CompactKeySet: an ascending set of record keys at about 16 bytes a key, for the value index, where most
// sets hold one key (a value only one record has) and a few hold very many (a value most records share).
// One key is held inline; more go into sorted chunks of at most kChunkKeys keys each, kept in key order, so
// an insert or erase moves at most one chunk's keys and a walk is a run over contiguous memory. Keys mostly
// arrive in ascending order (ordered keys), which appends to the last chunk.
// A plain value type with no lock of its own: the map that holds it guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

#include "kestrova_external_utils/keys/key.hpp"

namespace kestrova::root_inmemory_index {

class CompactKeySet {
 public:
  static constexpr std::size_t kChunkKeys = 256;

  CompactKeySet() = default;
  CompactKeySet(std::initializer_list<Key> keys) {
    for (const Key key : keys) insert(key);
  }
  CompactKeySet(const CompactKeySet& other)
      : single_(other.single_),
        size_(other.size_),
        chunks_(other.chunks_ ? std::make_unique<Chunks>(*other.chunks_) : nullptr) {}
  CompactKeySet& operator=(const CompactKeySet& other) {
    if (this != &other) *this = CompactKeySet(other);
    return *this;
  }
  CompactKeySet(CompactKeySet&&) noexcept = default;
  CompactKeySet& operator=(CompactKeySet&&) noexcept = default;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  // Adds the key; false when it was there already.
  bool insert(Key key) {
    if (size_ == 0) {
      single_ = key;
      size_ = 1;
      return true;
    }
    if (size_ == 1) {
      if (key == single_) return false;
      chunks_ = std::make_unique<Chunks>(1);
      chunks_->front() = key < single_ ? Chunk{key, single_} : Chunk{single_, key};
      size_ = 2;
      return true;
    }
    Chunks& chunks = *chunks_;
    // Keys mostly come in ascending order: the last chunk is tried before a search over all of them,
    // which would touch a chunk's keys at every step.
    auto chunk = key > chunks.back().back() ? chunks.end() : chunk_for(key);
    if (chunk == chunks.end()) {
      // Above every key: appended, in a new chunk once the last one is full.
      if (chunks.back().size() == kChunkKeys) {
        chunks.emplace_back().push_back(key);
      } else {
        chunks.back().push_back(key);
      }
      ++size_;
      return true;
    }
    auto at = std::lower_bound(chunk->begin(), chunk->end(), key);
    if (at != chunk->end() && *at == key) return false;
    if (chunk->size() == kChunkKeys) {
      // Split before inserting, so that no chunk ever outgrows kChunkKeys.
      const auto half = static_cast<std::ptrdiff_t>(kChunkKeys / 2);
      Chunk upper(chunk->begin() + half, chunk->end());
      chunk->resize(kChunkKeys / 2);
      const bool goes_up = key > chunk->back();
      chunk = chunks.insert(chunk + 1, std::move(upper)) - (goes_up ? 0 : 1);
      at = std::lower_bound(chunk->begin(), chunk->end(), key);
    }
    chunk->insert(at, key);
    ++size_;
    return true;
  }

  // Takes the key out; false when it was not there.
  bool erase(Key key) {
    if (size_ == 0) return false;
    if (size_ == 1) {
      if (key != single_) return false;
      size_ = 0;
      return true;
    }
    Chunks& chunks = *chunks_;
    auto chunk = chunk_for(key);
    if (chunk == chunks.end()) return false;
    auto at = std::lower_bound(chunk->begin(), chunk->end(), key);
    if (at == chunk->end() || *at != key) return false;
    chunk->erase(at);
    if (chunk->empty()) chunks.erase(chunk);
    if (--size_ == 1) {
      single_ = chunks.front().front();
      chunks_.reset();
    }
    return true;
  }

  bool contains(Key key) const {
    if (size_ <= 1) return size_ == 1 && key == single_;
    auto chunk = chunk_for(key);
    return chunk != chunks_->end() && std::binary_search(chunk->begin(), chunk->end(), key);
  }

  // Calls fn(Key) for every key, ascending.
  template <typename F>
  void for_each(F&& fn) const {
    if (size_ == 1) fn(single_);
    if (size_ <= 1) return;
    for (const Chunk& chunk : *chunks_) {
      for (const Key key : chunk) fn(key);
    }
  }

  // Appends every key to `out`, ascending.
  void append_to(std::vector<Key>& out) const {
    out.reserve(out.size() + size_);
    for_each([&](Key key) { out.push_back(key); });
  }

  friend bool operator==(const CompactKeySet& a, const CompactKeySet& b) {
    if (a.size_ != b.size_) return false;
    std::vector<Key> left;
    std::vector<Key> right;
    a.append_to(left);
    b.append_to(right);
    return left == right;
  }

 private:
  using Chunk = std::vector<Key>;
  using Chunks = std::vector<Chunk>;

  // The first chunk whose last key is at or above `key`: the only one that can hold it. End when the key
  // is above every key. Only while the chunks are in use.
  Chunks::iterator chunk_for(Key key) const {
    return std::lower_bound(chunks_->begin(), chunks_->end(), key,
                            [](const Chunk& chunk, Key k) { return chunk.back() < k; });
  }

  Key single_ = 0;                  // the key while size_ is 1
  std::size_t size_ = 0;
  std::unique_ptr<Chunks> chunks_;  // the keys while size_ is 2 or more
};

}  // namespace kestrova::root_inmemory_index
