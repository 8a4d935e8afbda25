/*
 * Encodes and decodes varints, fixed-width little-endian numbers and byte strings. Each writer
 * checks the room left before it stores and then moves the view past what it wrote, so consecutive
 * calls lay fields end to end. Readers check the length before they call take_le, and a reader
 * that fails leaves its input where it was.
 */
#include "vask/serialization.hpp"

#include <cstring>

#include "vask/fatal.hpp"

namespace vask::serialization {
namespace {

void require_room(const Output& out, std::size_t n) {
  // Writers are sized by serialized_size; a short buffer is an engine defect.
  if (out.size() < n) fatal("serialization buffer smaller than the encoded size");
}

void put(Output& out, const std::uint8_t* bytes, std::size_t n) {
  require_room(out, n);
  // An empty span may carry a null pointer, which memcpy must not receive even for zero bytes.
  if (n > 0) std::memcpy(out.data(), bytes, n);
  out = out.subspan(n);
}

void put_le(Output& out, std::uint64_t value, std::size_t n) {
  require_room(out, n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  out = out.subspan(n);
}

// The caller guarantees at least n bytes; n is at most 8, or the shift would exceed the width of
// the value.
std::uint64_t take_le(Input& in, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  in = in.subspan(n);
  return value;
}

}  // namespace

std::uint64_t long_varint_size(std::uint64_t value) {
  if (value <= 240) return 1;
  // Two bytes reach 240 + 7 * 256 + 255 = 2287 and three reach 2288 + 65535 = 67823; beyond that a
  // lead byte precedes the 3 to 8 bytes of the value itself.
  if (value <= 2287) return 2;
  if (value <= 67823) return 3;
  if (value < (1ULL << 24)) return 4;
  if (value < (1ULL << 32)) return 5;
  if (value < (1ULL << 40)) return 6;
  if (value < (1ULL << 48)) return 7;
  if (value < (1ULL << 56)) return 8;
  return 9;
}

void write_long_varint(std::uint64_t value, Output& out) {
  const std::uint64_t size = varint_size(value);
  require_room(out, size);
  if (size == 1) {
    out[0] = static_cast<std::uint8_t>(value);
    out = out.subspan(1);
  } else if (size == 2) {
    // 1000 leaves 760 after the 240, stored as 243 and 248; read_varint gets it back as 2 * 256 +
    // 248 + 240.
    out[0] = static_cast<std::uint8_t>(241 + (value - 240) / 256);
    out[1] = static_cast<std::uint8_t>((value - 240) % 256);
    out = out.subspan(2);
  } else if (size == 3) {
    const std::uint64_t rest = value - 2288;
    // The rest is at most 65535 here and goes out high byte first, unlike the little-endian longer
    // forms.
    out[0] = 249;
    out[1] = static_cast<std::uint8_t>(rest >> 8);
    out[2] = static_cast<std::uint8_t>(rest);
    out = out.subspan(3);
  } else {
    // 250..255 carry 3..8 little-endian bytes.
    out[0] = static_cast<std::uint8_t>(247 + (size - 1));
    out = out.subspan(1);
    // 70000 is 0x011170 and has size 4, so it becomes 250, 0x70, 0x11, 0x01.
    put_le(out, value, size - 1);
  }
}

Result<std::uint64_t> read_varint(Input& in) {
  if (in.empty()) return make_unexpected(Error::corruption());
  const std::uint8_t first = in[0];
  if (first <= 240) {
    in = in.subspan(1);
    return first;
  }
  if (first <= 248) {
    if (in.size() < 2) return make_unexpected(Error::corruption());
    const std::uint64_t value = (first - 241ULL) * 256 + in[1] + 240;
    in = in.subspan(2);
    return value;
  }
  if (first == 249) {
    if (in.size() < 3) return make_unexpected(Error::corruption());
    const std::uint64_t value = 2288 + (static_cast<std::uint64_t>(in[1]) << 8) + in[2];
    in = in.subspan(3);
    return value;
  }
  // Lead byte 250 announces 3 bytes and 255 announces 8.
  const std::size_t n = first - 247;
  if (in.size() < 1 + n) return make_unexpected(Error::corruption());
  in = in.subspan(1);
  return take_le(in, n);
}

// A present value must be below 2^64 - 1, since adding 1 to that wraps to 0, the mark for absent.
std::uint64_t opt_u64_size(std::optional<std::uint64_t> value) { return varint_size(value ? *value + 1 : 0); }

void write_opt_u64(std::optional<std::uint64_t> value, Output& out) { write_varint(value ? *value + 1 : 0, out); }

Result<std::optional<std::uint64_t>> read_opt_u64(Input& in) {
  auto raw = read_varint(in);
  if (!raw) return make_unexpected(raw.error());
  if (*raw == 0) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(*raw - 1);
}

void write_opt_i64(std::optional<std::int64_t> value, Output& out) {
  std::int64_t raw = 0;
  // Absent, 0, 5 and -1 are stored as 0, 1, 6 and -1: only values from 0 up shift, to free the 0.
  // The sum is formed unsigned because signed overflow is undefined.
  if (value) raw = *value >= 0 ? static_cast<std::int64_t>(static_cast<std::uint64_t>(*value) + 1) : *value;
  write_i64_le(raw, out);
}

Result<std::optional<std::int64_t>> read_opt_i64(Input& in) {
  auto raw = read_i64_le(in);
  if (!raw) return make_unexpected(raw.error());
  if (*raw == 0) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(*raw > 0 ? *raw - 1 : *raw);
}

void write_u32_le(std::uint32_t value, Output& out) { put_le(out, value, 4); }

void write_i64_le(std::int64_t value, Output& out) { put_le(out, static_cast<std::uint64_t>(value), 8); }

Result<std::uint32_t> read_u32_le(Input& in) {
  if (in.size() < 4) return make_unexpected(Error::corruption());
  return static_cast<std::uint32_t>(take_le(in, 4));
}

Result<std::int64_t> read_i64_le(Input& in) {
  if (in.size() < 8) return make_unexpected(Error::corruption());
  return static_cast<std::int64_t>(take_le(in, 8));
}

// The pointer must lead to at least 4 readable bytes.
std::uint32_t load_u32_le(const std::uint8_t* bytes) {
  Input in(bytes, 4);
  return static_cast<std::uint32_t>(take_le(in, 4));
}

std::int64_t load_i64_le(const std::uint8_t* bytes) {
  Input in(bytes, 8);
  return static_cast<std::int64_t>(take_le(in, 8));
}

void write_long_bytes(std::span<const std::uint8_t> bytes, Output& out) {
  write_varint(bytes.size(), out);
  put(out, bytes.data(), bytes.size());
}

Result<IVec> read_ivec(Input& in) {
  // The length is read through a copy, so the caller's view moves only once the whole string is
  // known to be there.
  Input probe = in;
  auto length = read_varint(probe);
  if (!length) return make_unexpected(length.error());
  // The stated length is checked against the bytes left before anything is allocated.
  if (*length > probe.size()) return make_unexpected(Error::corruption());
  IVec value(probe.first(*length));
  in = probe.subspan(*length);
  return value;
}

}  // namespace vask::serialization
