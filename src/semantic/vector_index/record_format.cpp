/*
 * Turns float vectors into the byte records of the vectors tree and back again. On the way in,
 * quantize reduces the floats to signed bytes and one scale, and encode lays them out behind a
 * fixed header; decode_record checks the length and reverses the layout. No state is kept between
 * calls. A record can be built before its label is known and patched afterwards by
 * set_record_label.
 */
#include "src/semantic/vector_index/record_format.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>


namespace kestrova::semantic::vector_index {

namespace {

// Appends the low `bytes` bytes, highest first: 0x0102 with bytes = 2 shifts by 8 and then 0,
// giving 01 02. Higher bits are dropped.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint64_t get_be(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

std::vector<std::uint8_t> encode(std::uint64_t label, std::uint16_t model_id, const Quantized& quantized,
                                 bool client) {
  std::vector<std::uint8_t> out;
  out.reserve(kRecordHeaderBytes + quantized.values.size() + 1);
  put_be(out, label, 8);
  put_be(out, model_id, 2);
  // The count must fit 16 bits, because decode_record checks the value's whole length against it.
  put_be(out, static_cast<std::uint16_t>(quantized.values.size()), 2);
  const auto scale_bits = std::bit_cast<std::uint32_t>(quantized.scale);
  // The scale goes lowest byte first, unlike the big-endian fields before it.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(scale_bits >> shift));
  for (std::int8_t value : quantized.values) out.push_back(static_cast<std::uint8_t>(value));
  if (client) out.push_back(kClientFlag);
  return out;
}

}  // namespace

Quantized quantize(std::span<const float> vector) {
  float largest = 0.0F;
  for (float component : vector) {
    if (!std::isnan(component)) largest = std::max(largest, std::fabs(component));
  }
  Quantized quantized;
  quantized.values.assign(vector.size(), 0);
  // Leaves before the division below, which would otherwise be by a zero scale. A vector of
  // nothing but NaN also ends here.
  if (largest == 0.0F) return quantized;
  // For {127, -50.4, 0.5} the scale is 1 and the steps are 127, -50 and 1; the largest magnitude
  // lands on 127, so -128 is not used.
  quantized.scale = largest / 127.0F;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const float step = std::round(vector[i] / quantized.scale);
    // NaN (a NaN component, or an infinite one over an infinite scale) has no step: it stores as 0.
    if (!std::isnan(step)) quantized.values[i] = static_cast<std::int8_t>(std::clamp(step, -127.0F, 127.0F));
  }
  return quantized;
}

std::vector<std::uint8_t> encode_record(std::uint64_t label, std::uint16_t model_id, const Quantized& quantized) {
  return encode(label, model_id, quantized, false);
}

std::vector<std::uint8_t> encode_precomputed_record(std::uint64_t label, std::uint16_t model_id,
                                                    const Quantized& quantized) {
  return encode(label, model_id, quantized, true);
}

std::vector<float> dequantize(const Quantized& quantized) {
  std::vector<float> out(quantized.values.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(quantized.values[i]) * quantized.scale;
  return out;
}

// Both halves come from one quantize call, so decoding the record gives the same floats as the
// returned vector.
StoredVector stored_vector(std::span<const float> vector, std::uint16_t model_id, bool client) {
  const Quantized quantized = quantize(vector);
  return {client ? encode_precomputed_record(0, model_id, quantized) : encode_record(0, model_id, quantized),
          dequantize(quantized)};
}

std::optional<VectorRecord> decode_record(std::span<const std::uint8_t> value) {
  // Must come first: the header reads below assume 16 bytes are there.
  if (value.size() < kRecordHeaderBytes) return std::nullopt;
  VectorRecord record;
  record.label = get_be(value.subspan(0, 8));
  record.model_id = static_cast<std::uint16_t>(get_be(value.subspan(8, 2)));
  record.dims = static_cast<std::uint16_t>(get_be(value.subspan(10, 2)));
  const std::size_t n = record.dims;
  // With n = 384 only 400 or 401 bytes pass. The check also keeps the memcpy below inside `value`.
  if (value.size() != kRecordHeaderBytes + n && value.size() != kRecordHeaderBytes + n + 1) return std::nullopt;
  std::uint32_t scale_bits = 0;
  // Reads bytes 15 down to 12, so byte 12 ends up lowest, as encode wrote it.
  for (int i = 3; i >= 0; --i) scale_bits = (scale_bits << 8) | value[12 + static_cast<std::size_t>(i)];
  record.quantized.scale = std::bit_cast<float>(scale_bits);
  record.quantized.values.resize(n);
  std::memcpy(record.quantized.values.data(), value.data() + kRecordHeaderBytes, n);
  record.client = value.size() == kRecordHeaderBytes + n + 1 && value.back() == kClientFlag;
  return record;
}

void set_record_label(std::span<std::uint8_t> value, std::uint64_t label) {
  // Label 258 puts 1 in byte 6 and 2 in byte 7. A span under eight bytes gets just the leading
  // label bytes that fit.
  for (std::size_t i = 0; i < 8 && i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
}

std::optional<Key> key_from_tree_key(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) return std::nullopt;
  Key key = 0;
  for (std::uint8_t byte : bytes) key = (key << 8) | byte;
  return key;
}

}  // namespace kestrova::semantic::vector_index
