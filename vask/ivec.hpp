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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vask {

class IVec {
 public:
  static constexpr std::size_t kInlineCapacity = 22;

  IVec() = default;
  explicit IVec(std::span<const std::uint8_t> bytes);
  explicit IVec(const std::vector<std::uint8_t>& bytes) : IVec(std::span<const std::uint8_t>(bytes)) {}
  explicit IVec(std::string_view text);

  IVec(const IVec& other)
      : kind_(other.kind_),
        inline_len_(other.inline_len_),
        inline_(other.inline_),
        block_(other.block_),
        offset_(other.offset_),
        length_(other.length_) {
    if (block_ != nullptr) block_->retain();
  }
  IVec(IVec&& other) noexcept
      : kind_(other.kind_),
        inline_len_(other.inline_len_),
        inline_(other.inline_),
        block_(std::exchange(other.block_, nullptr)),
        offset_(other.offset_),
        length_(other.length_) {
    other.kind_ = Kind::Inline;
    other.inline_len_ = 0;
  }
  IVec& operator=(IVec other) noexcept;
  ~IVec() { release(); }

  // A window of `length` bytes from `offset`; shares the block of a shared string. The window must lie
  // inside this string (a broken bound is an engine defect and stops the process).
  IVec subslice(std::size_t offset, std::size_t length) const;

  std::span<const std::uint8_t> bytes() const {
    if (kind_ == Kind::Inline) return {inline_.data(), inline_len_};
    return {block_->bytes() + offset_, length_};
  }
  const std::uint8_t* data() const { return bytes().data(); }
  std::size_t size() const { return kind_ == Kind::Inline ? inline_len_ : length_; }
  bool empty() const { return size() == 0; }
  bool is_inline() const { return kind_ == Kind::Inline; }
  bool is_subslice() const { return kind_ == Kind::SubSlice; }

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

  void release() {
    if (block_ != nullptr) block_->release();
    block_ = nullptr;
  }

  Kind kind_ = Kind::Inline;
  std::uint8_t inline_len_ = 0;
  std::array<std::uint8_t, kInlineCapacity> inline_{};
  Block* block_ = nullptr;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
};

// The debug form of a byte list: [1, 2, 3].
std::string bytes_debug(std::span<const std::uint8_t> bytes);

// Byte-wise order: the first differing byte decides, else the shorter is smaller.
std::strong_ordering compare_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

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
