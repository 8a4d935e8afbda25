// An owned byte buffer whose first byte is aligned to 16: the form in which records are archived and kept
// by the in-memory keyspaces, so that archived fields sit at the positions the archive layout assumes.
// A plain value type: copying copies the bytes; one instance must not be changed while others read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kestrova::root_item {

class AlignedBytes {
 public:
  static constexpr std::size_t kAlignment = 16;

  AlignedBytes() = default;
  // `size` zero bytes.
  explicit AlignedBytes(std::size_t size);
  // A 16-aligned copy of `bytes`.
  static AlignedBytes copy_of(std::span<const std::uint8_t> bytes);

  AlignedBytes(const AlignedBytes& other);
  AlignedBytes& operator=(const AlignedBytes& other);
  AlignedBytes(AlignedBytes&&) noexcept = default;
  AlignedBytes& operator=(AlignedBytes&&) noexcept = default;

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> bytes() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

  friend bool operator==(const AlignedBytes& a, const AlignedBytes& b);

 private:
  struct Release {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t[], Release> data_;
  std::size_t size_ = 0;
};

}  // namespace kestrova::root_item
