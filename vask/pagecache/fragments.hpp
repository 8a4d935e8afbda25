// `Fragments`, the list of a page's stored fragments in log order (the whole version first, then its
// deltas), kept with the page's version stamp in one heap block sized to the list (a 16-byte header).
// Every page keeps its list whether its value is cached or not, so the bytes of a list are what a
// database pays per page beyond its cache: most fragments pack into 16 bytes (`PackedFragment`), and a
// list holding one that does not keeps all of its fragments in the wide form.
// The stamp listed with each fragment is the page's (that of its newest fragment), the only one read.
// A value type: copies are deep; an empty list holds no block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vask/pagecache/cache_info.hpp"

namespace vask::pagecache {

// One fragment in 16 bytes: the lsn, then the log offset (below 2^38, 256 GiB), a blob flag and the log
// size (below 2^25, twice the largest segment). A blob packs only when the lsn naming its file is the
// fragment's own, as it is for a blob until a segment cleaning moves its pointer.
struct PackedFragment {
  static constexpr unsigned kSizeBits = 25;
  static constexpr unsigned kOffsetBits = 38;

  // Absent when the fragment does not fit.
  static std::optional<PackedFragment> pack(const CacheInfo& info);
  // The fragment with `ts` as its stamp.
  CacheInfo unpack(std::uint64_t ts) const;

  std::uint64_t lsn = 0;
  // log size | blob flag << kSizeBits | offset << (kSizeBits + 1)
  std::uint64_t place = 0;
};
static_assert(sizeof(PackedFragment) == 16);

class Fragments {
 public:
  // Walks the list, yielding each fragment by value.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = CacheInfo;
    using difference_type = std::ptrdiff_t;
    using reference = CacheInfo;
    using pointer = void;

    const_iterator() = default;
    CacheInfo operator*() const { return (*list_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class Fragments;
    const_iterator(const Fragments* list, std::size_t index) : list_(list), index_(index) {}

    const Fragments* list_ = nullptr;
    std::size_t index_ = 0;
  };

  Fragments() = default;
  // The stamp is that of the last fragment.
  explicit Fragments(std::span<const CacheInfo> infos);
  Fragments(std::initializer_list<CacheInfo> infos) : Fragments(std::span<const CacheInfo>(infos.begin(), infos.size())) {}
  // `base` with `appended` after its fragments; the stamp becomes the appended one's.
  Fragments(const Fragments& base, const CacheInfo& appended);
  Fragments(const Fragments& other);
  Fragments(Fragments&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Fragments& operator=(const Fragments& other);
  Fragments& operator=(Fragments&& other) noexcept;
  ~Fragments();

  bool empty() const { return block_ == nullptr; }
  std::size_t size() const;
  // Precondition: index < size().
  CacheInfo operator[](std::size_t index) const;
  CacheInfo front() const { return (*this)[0]; }
  CacheInfo back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  std::vector<CacheInfo> list() const { return {begin(), end()}; }
  // The page's version stamp; 0 without fragments.
  std::uint64_t ts() const;
  // The sum of the fragments' log sizes.
  std::uint64_t log_size() const;
  // Whether the fragments are held in the wide form (one of them does not pack).
  bool wide() const;
  // Starts loading the list into the cache: a walk over the lists of many pages asks for those it reads
  // next while it reads this one.
  void prefetch() const {
    if (block_ != nullptr) __builtin_prefetch(block_);
  }

 private:
  struct Block;

  static Block* allocate(std::size_t count, bool wide);
  static void release(Block* block);

  Block* block_ = nullptr;
};

}  // namespace vask::pagecache
