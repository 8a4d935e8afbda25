// `IVec`, the engine's immutable byte string: up to 22 bytes live inside the value, longer ones in a
// shared reference-counted block, and a sub-slice is a window onto such a block. Equality, ordering,
// hashing and the debug form depend only on the bytes. Values are immutable and may be read, copied and
// dropped from any thread.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vask {

// Bytes a caller lends for the length of a call: keys and values passed in.
using Bytes = std::span<const std::uint8_t>;

class IVec {
  // Names the uncounted copy below, which only this class can ask for.
  struct Borrowed {};

 public:
  static constexpr std::size_t kInlineCapacity = 22;

  // A handle on the same bytes that does not count its block (see append_borrowed).
  IVec(Borrowed, const IVec& other) : repr_(other.repr_) {}

  IVec() = default;
  explicit IVec(std::span<const std::uint8_t> bytes);
  explicit IVec(const std::vector<std::uint8_t>& bytes) : IVec(std::span<const std::uint8_t>(bytes)) {}
  explicit IVec(std::string_view text);

  IVec(const IVec& other) : repr_(other.repr_) { retain(); }
  IVec(IVec&& other) noexcept : repr_(other.repr_) { other.repr_.in = Inline{}; }
  IVec& operator=(const IVec& other) {
    if (this != &other) {
      other.retain();
      release();
      repr_ = other.repr_;
    }
    return *this;
  }
  IVec& operator=(IVec&& other) noexcept {
    if (this != &other) {
      release();
      repr_ = other.repr_;
      other.repr_.in = Inline{};
    }
    return *this;
  }
  ~IVec() { release(); }

  // Handles that do not count their block: `append_borrowed` copies handles without adding counts,
  // `forget` empties a handle without giving its count back, `claim` gives a borrowed handle a count of
  // its own (while its lender is still alive). They move the counts of a whole table of strings to a copy
  // of the table at no cost per string (the page cache's leaf versions, node.hpp); every other copy and
  // drop must use the ordinary ones.
  static void append_borrowed(std::vector<IVec>& to, std::span<const IVec> from) {
    // Each handle is written once, in place (growing the vector first would write every one twice).
    for (const IVec& handle : from) to.emplace_back(Borrowed{}, handle);
  }
  void forget() noexcept { repr_.in = Inline{}; }
  void claim() const { retain(); }

  // A window of `length` bytes from `offset`; shares the block of a shared string. The window must lie
  // inside this string (a broken bound is an engine defect and stops the process).
  IVec subslice(std::size_t offset, std::size_t length) const;

  std::span<const std::uint8_t> bytes() const {
    if (kind() == Kind::Inline) return {repr_.in.bytes.data(), repr_.in.len};
    return {repr_.shared.block->bytes() + repr_.shared.offset, repr_.shared.length};
  }
  const std::uint8_t* data() const { return bytes().data(); }
  std::size_t size() const { return kind() == Kind::Inline ? repr_.in.len : repr_.shared.length; }
  bool empty() const { return size() == 0; }
  bool is_inline() const { return kind() == Kind::Inline; }
  bool is_subslice() const { return kind() == Kind::SubSlice; }

  friend bool operator==(const IVec& a, const IVec& b);
  friend std::strong_ordering operator<=>(const IVec& a, const IVec& b);

  // The bytes as decimal numbers: [1, 2, 3].
  std::string debug() const;

 private:
  enum class Kind : std::uint8_t { Inline, Shared, SubSlice };
  // A shared byte block: the atomic count, then the bytes, sized to a multiple of 8 and aligned to 8.
  // Copies, reads and drops of a string run on every lookup and write, so they are inline here.
  struct Block {
    std::atomic<std::size_t> count;

    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this + 1); }
    static Block* make(std::span<const std::uint8_t> source);
    void retain() {
      if (count.fetch_add(1, std::memory_order_relaxed) + 1 == 0) overflowed();
    }
    void release() {
      if (count.fetch_sub(1, std::memory_order_acq_rel) == 1) free();
    }

   private:
    [[noreturn]] static void overflowed();
    void free();
  };

  // Both forms begin with the kind, so it can be read through either. A string is 32 bytes in either
  // form: nodes hold thousands of them, and copying a node copies them all.
  struct Inline {
    Kind kind = Kind::Inline;
    std::uint8_t len = 0;
    std::array<std::uint8_t, kInlineCapacity> bytes{};
  };
  struct Shared {
    Kind kind;
    Block* block;
    std::size_t offset;
    std::size_t length;
  };
  union Repr {
    Inline in{};
    Shared shared;
  };
  static_assert(sizeof(Repr) == 32);

  Kind kind() const { return repr_.in.kind; }
  void retain() const {
    if (kind() != Kind::Inline) repr_.shared.block->retain();
  }
  void release() {
    if (kind() != Kind::Inline) repr_.shared.block->release();
  }

  Repr repr_;
};

// The debug form of a byte list: [1, 2, 3].
std::string bytes_debug(std::span<const std::uint8_t> bytes);

// Byte-wise order: the first differing byte decides, else the shorter is smaller. Inline and eight bytes
// at a time: tree walks compare short keys a dozen times per node, where a library call per comparison
// costs more than the comparison.
inline std::strong_ordering compare_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  std::size_t i = 0;
  for (; i + 8 <= common; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      // Big-endian values compare as their bytes do.
      return __builtin_bswap64(x) < __builtin_bswap64(y) ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  for (; i < common; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

// Hash and equality for hash maps keyed by `IVec` that may be searched with a plain byte view.
struct IVecHash {
  using is_transparent = void;
  std::size_t operator()(std::span<const std::uint8_t> bytes) const;
  std::size_t operator()(const IVec& value) const { return (*this)(value.bytes()); }
};
struct IVecEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return compare_bytes(view(a), view(b)) == 0;
  }

 private:
  static std::span<const std::uint8_t> view(const IVec& v) { return v.bytes(); }
  static std::span<const std::uint8_t> view(std::span<const std::uint8_t> v) { return v; }
};

}  // namespace vask

template <>
struct std::hash<vask::IVec> {
  std::size_t operator()(const vask::IVec& value) const { return vask::IVecHash{}(value); }
};
