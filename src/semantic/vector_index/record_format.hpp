// The stored vector record: how one keyspace vector is kept in the "__vectors__" tree of a persistent
// keyspace's index database, so the in-memory index can be rebuilt at start-up without embedding again.
//
// Tree key: the record key as 16 bytes, big-endian. Tree value, n = dimensions:
//   0       8  label, unsigned 64-bit big-endian
//   8       2  model id, unsigned 16-bit big-endian
//   10      2  dimensions n, unsigned 16-bit big-endian
//   12      4  scale, 32-bit IEEE float little-endian
//   16      n  quantised components, one signed byte each: component = byte * scale
//   16 + n  1  optional: the byte 1 when the client supplied the vector
// A value is decodable when it is at least 16 bytes long and exactly 16 + n or 17 + n bytes long; a
// 17 + n byte value is a client vector only when its last byte is 1.
// Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrova_external_utils/keys/key.hpp"

namespace kestrova::semantic::vector_index {

inline constexpr std::string_view kVectorsTree = "__vectors__";
inline constexpr std::size_t kRecordHeaderBytes = 16;
inline constexpr std::uint8_t kClientFlag = 1;

struct Quantized {
  float scale = 0.0F;
  std::vector<std::int8_t> values;
};

// Symmetric 8-bit quantisation with one scale: scale = max |component| / 127 (NaN components ignored),
// each component rounded half away from zero and clamped to [-127, 127]; an all-zero or empty vector gets
// scale 0 and zeros, and a NaN component becomes 0.
Quantized quantize(std::span<const float> vector);

// The vector a quantised one stands for: component i = values[i] * scale. A persistent keyspace's index
// holds this form, the one its record keeps, so that a start can tell a saved graph's vector from the
// record's by comparing the two.
std::vector<float> dequantize(const Quantized& quantized);

std::vector<std::uint8_t> encode_record(std::uint64_t label, std::uint16_t model_id, const Quantized& quantized);
// As encode_record, with the client flag appended.
std::vector<std::uint8_t> encode_precomputed_record(std::uint64_t label, std::uint16_t model_id,
                                                    const Quantized& quantized);

// A vector as a persistent keyspace keeps it: its record (label 0, set_record_label puts in the one the
// index hands out) and the vector that record stands for, the one the index is given.
struct StoredVector {
  std::vector<std::uint8_t> record;
  std::vector<float> vector;
};
StoredVector stored_vector(std::span<const float> vector, std::uint16_t model_id, bool client);

struct VectorRecord {
  std::uint64_t label = 0;
  std::uint16_t model_id = 0;
  std::uint16_t dims = 0;
  Quantized quantized;
  bool client = false;

  // The stored vector rebuilt: dequantize(quantized).
  std::vector<float> vector() const { return dequantize(quantized); }
};

// The record in `value`, or none when the value is not decodable.
std::optional<VectorRecord> decode_record(std::span<const std::uint8_t> value);

// Puts `label` into the first eight bytes of an encoded record.
void set_record_label(std::span<std::uint8_t> value, std::uint64_t label);

// The record key of a tree key (written with monotonic_counter::key_bytes); none unless exactly 16 bytes.
std::optional<Key> key_from_tree_key(std::span<const std::uint8_t> bytes);

}  // namespace kestrova::semantic::vector_index
