// The engine's compact binary encoding: the variable-length unsigned integer (1 to 9 bytes, shortest form
// on write, any form on read), optional numbers, byte strings (varint length, then the bytes), pair
// sequences without a count, and `ConsumeSequence` to read items until the input ends. Readers take an
// input view that they advance; they never read past its end and never allocate by a count they have not
// checked against the bytes left: short or damaged input is the Corruption error without a position.
// Writers take an output view at least the encoded size long and advance it. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vask/error.hpp"
#include "vask/ivec.hpp"

namespace vask::serialization {

using Input = std::span<const std::uint8_t>;
using Output = std::span<std::uint8_t>;

// Nodes encode their keys, values and child ids by the hundred per write: the one-byte forms and short
// byte strings are written inline, without a call.
std::uint64_t long_varint_size(std::uint64_t value);
inline std::uint64_t varint_size(std::uint64_t value) { return value <= 240 ? 1 : long_varint_size(value); }
void write_long_varint(std::uint64_t value, Output& out);
inline void write_varint(std::uint64_t value, Output& out) {
  if (value <= 240 && !out.empty()) {
    out[0] = static_cast<std::uint8_t>(value);
    out = out.subspan(1);
    return;
  }
  write_long_varint(value, out);
}
Result<std::uint64_t> read_varint(Input& in);

// Optional unsigned: the varint of 0 when absent, of value + 1 when present.
std::uint64_t opt_u64_size(std::optional<std::uint64_t> value);
void write_opt_u64(std::optional<std::uint64_t> value, Output& out);
Result<std::optional<std::uint64_t>> read_opt_u64(Input& in);

// Optional signed: always 8 bytes little-endian: 0 when absent, value + 1 for value >= 0, else the value.
inline constexpr std::uint64_t kOptI64Size = 8;
void write_opt_i64(std::optional<std::int64_t> value, Output& out);
Result<std::optional<std::int64_t>> read_opt_i64(Input& in);

// Fixed-width little-endian numbers.
void write_u32_le(std::uint32_t value, Output& out);
void write_i64_le(std::int64_t value, Output& out);
Result<std::uint32_t> read_u32_le(Input& in);
Result<std::int64_t> read_i64_le(Input& in);
std::uint32_t load_u32_le(const std::uint8_t* bytes);
std::int64_t load_i64_le(const std::uint8_t* bytes);

// Byte strings: the varint length, then the bytes.
inline std::uint64_t bytes_size(std::size_t length) { return varint_size(length) + length; }
void write_long_bytes(std::span<const std::uint8_t> bytes, Output& out);
// Copies `n` bytes (at least the size of Word, at most twice it) as two possibly overlapping words.
template <typename Word>
inline void copy_both_ends(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  Word head;
  Word tail;
  std::memcpy(&head, from, sizeof(Word));
  std::memcpy(&tail, from + n - sizeof(Word), sizeof(Word));
  std::memcpy(to, &head, sizeof(Word));
  std::memcpy(to + n - sizeof(Word), &tail, sizeof(Word));
}
// Copies `n` bytes; up to 16 with fixed-size moves instead of a library call.
inline void copy_short(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    copy_both_ends<std::uint64_t>(to, from, n);
  } else if (n >= 4) {
    copy_both_ends<std::uint32_t>(to, from, n);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}
inline void write_bytes(std::span<const std::uint8_t> bytes, Output& out) {
  const std::size_t n = bytes.size();
  if (n <= 240 && out.size() > n) {
    out[0] = static_cast<std::uint8_t>(n);
    copy_short(out.data() + 1, bytes.data(), n);
    out = out.subspan(n + 1);
    return;
  }
  write_long_bytes(bytes, out);
}
// Inline for up to 22 bytes, else one copy into a new shared block.
Result<IVec> read_ivec(Input& in);

// How a type is encoded. Types with their own encoding provide serialized_size, serialize_into and a
// static deserialize as members; numbers and byte strings are adapted here.
template <typename T>
struct Codec {
  static std::uint64_t size(const T& value) { return value.serialized_size(); }
  static void write(const T& value, Output& out) { value.serialize_into(out); }
  static Result<T> read(Input& in) { return T::deserialize(in); }
};

template <>
struct Codec<std::uint64_t> {
  static std::uint64_t size(std::uint64_t value) { return varint_size(value); }
  static void write(std::uint64_t value, Output& out) { write_varint(value, out); }
  static Result<std::uint64_t> read(Input& in) { return read_varint(in); }
};

template <>
struct Codec<IVec> {
  static std::uint64_t size(const IVec& value) { return bytes_size(value.size()); }
  static void write(const IVec& value, Output& out) { write_bytes(value.bytes(), out); }
  static Result<IVec> read(Input& in) { return read_ivec(in); }
};

// Signed numbers in the log (blob pointers, batch manifests) are always 8 bytes little-endian.
template <>
struct Codec<std::int64_t> {
  static std::uint64_t size(std::int64_t) { return 8; }
  static void write(std::int64_t value, Output& out) { write_i64_le(value, out); }
  static Result<std::int64_t> read(Input& in) { return read_i64_le(in); }
};

template <typename A, typename B>
struct Codec<std::pair<A, B>> {
  static std::uint64_t size(const std::pair<A, B>& value) {
    return Codec<A>::size(value.first) + Codec<B>::size(value.second);
  }
  static void write(const std::pair<A, B>& value, Output& out) {
    Codec<A>::write(value.first, out);
    Codec<B>::write(value.second, out);
  }
  static Result<std::pair<A, B>> read(Input& in) {
    auto first = Codec<A>::read(in);
    if (!first) return make_unexpected(first.error());
    auto second = Codec<B>::read(in);
    if (!second) return make_unexpected(second.error());
    return std::pair<A, B>(std::move(*first), std::move(*second));
  }
};

// A zero-filled buffer of exactly the encoded size, filled with the encoding.
template <typename T>
std::vector<std::uint8_t> serialize(const T& value) {
  std::vector<std::uint8_t> buffer(Codec<T>::size(value));
  Output out(buffer);
  Codec<T>::write(value, out);
  return buffer;
}

// Writes each pair as its first element's encoding followed by its second's, with no count or end mark.
template <typename Pairs>
void serialize_2tuple_sequence(const Pairs& pairs, Output& out) {
  for (const auto& [first, second] : pairs) {
    Codec<std::decay_t<decltype(first)>>::write(first, out);
    Codec<std::decay_t<decltype(second)>>::write(second, out);
  }
}

// Reads items of one type until the input is empty. A decoding failure is returned once and ends the
// sequence. Belongs to one thread.
template <typename T>
class ConsumeSequence {
 public:
  explicit ConsumeSequence(Input in) : in_(in) {}

  // The next item, an error (once), or nothing at the end.
  std::optional<Result<T>> next() {
    if (failed_ || in_.empty()) return std::nullopt;
    auto item = Codec<T>::read(in_);
    if (!item) failed_ = true;
    return item;
  }

 private:
  Input in_;
  bool failed_ = false;
};

}  // namespace vask::serialization
