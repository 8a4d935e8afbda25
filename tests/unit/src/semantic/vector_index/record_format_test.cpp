/*
 * Checks how float vectors become compact 8-bit records and come back. quantize reduces a vector
 * to signed bytes and one scale, the encoders pack these behind a 16-byte header, and
 * decode_record tells the kinds of record apart and rebuilds approximate floats. The expected
 * bytes are written out by hand, so a changed layout or byte order fails here even if encoder and
 * decoder still agree with each other. The last test covers the 16-byte tree keys.
 */
#include "src/semantic/vector_index/record_format.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "src/monotonic_counter/monotonic_counter.hpp"

namespace kestrova::semantic::vector_index {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(QuantizeTest, ScalesByTheLargestComponentAndRoundsHalvesAwayFromZero) {
  const std::vector<float> vector{0.5F, -1.0F, 0.25F};
  // The largest magnitude, 1.0, maps to 127, so 0.5 gives 63.5 and rounds to 64, while 0.25 gives
  // 31.75 and rounds to 32.
  const Quantized quantized = quantize(vector);
  EXPECT_FLOAT_EQ(quantized.scale, 1.0F / 127.0F);
  EXPECT_EQ(quantized.values, (std::vector<std::int8_t>{64, -127, 32}));
}

TEST(QuantizeTest, ZeroEmptyAndNanVectors) {
  const Quantized zeros = quantize(std::vector<float>{0.0F, -0.0F, 0.0F});
  EXPECT_EQ(zeros.scale, 0.0F);
  EXPECT_EQ(zeros.values, (std::vector<std::int8_t>{0, 0, 0}));

  EXPECT_EQ(quantize(std::vector<float>{}).scale, 0.0F);
  EXPECT_TRUE(quantize(std::vector<float>{}).values.empty());

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN is passed over in the search for the largest magnitude, so 2.0 sets the scale; -1.0 gives
  // -63.5, stored as -64, and the NaN itself is stored as 0.
  const Quantized with_nan = quantize(std::vector<float>{nan, 2.0F, -1.0F});
  EXPECT_FLOAT_EQ(with_nan.scale, 2.0F / 127.0F);
  EXPECT_EQ(with_nan.values, (std::vector<std::int8_t>{0, 127, -64}));

  // Only NaN: nothing to scale by, and still no NaN reaches a stored byte.
  EXPECT_EQ(quantize(std::vector<float>{nan}).values, (std::vector<std::int8_t>{0}));
  const float inf = std::numeric_limits<float>::infinity();
  // One infinite component zeroes the whole vector, the finite 1.0 included.
  EXPECT_EQ(quantize(std::vector<float>{inf, 1.0F}).values, (std::vector<std::int8_t>{0, 0}));
}

TEST(VectorRecordTest, GoldenBytes) {
  const Quantized quantized = quantize(std::vector<float>{0.5F, -1.0F, 0.25F});
  const Bytes embedded = encode_record(0x0102030405060708ULL, 2, quantized);
  const Bytes expected{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // label, big-endian
                       0x00, 0x02,                                      // model id
                       0x00, 0x03,                                      // dimensions
                       0x04, 0x02, 0x01, 0x3c,                          // 1/127, little-endian
                       0x40, 0x81, 0x20};                               // 64, -127, 32
  EXPECT_EQ(embedded, expected);

  // A client's record is the same bytes followed by a flag byte of 1.
  Bytes client = expected;
  client.push_back(0x01);
  EXPECT_EQ(encode_precomputed_record(0x0102030405060708ULL, 2, quantized), client);
}

TEST(VectorRecordTest, DecodesByLengthAndFlag) {
  const Quantized quantized = quantize(std::vector<float>{0.5F, -1.0F, 0.25F});
  const Bytes embedded = encode_record(7, 1, quantized);  // 16 + 3 bytes
  Bytes flag_zero = embedded;
  flag_zero.push_back(0);
  struct Case {
    const char* name;
    Bytes value;
    bool decodable;
    bool client;
  };
  // The header names 3 dimensions, so only 19 or 20 bytes decode; 18 and 21 are refused, as are 15
  // and 0, which cannot hold a header.
  const std::vector<Case> cases{
      {"16 + n", embedded, true, false},
      {"17 + n, flag 1", encode_precomputed_record(7, 1, quantized), true, true},
      {"17 + n, flag 0", flag_zero, true, false},
      {"15 + n", Bytes(embedded.begin(), embedded.end() - 1), false, false},
      {"18 + n", [&] { Bytes b = flag_zero; b.push_back(1); return b; }(), false, false},
      {"shorter than a header", Bytes(embedded.begin(), embedded.begin() + 15), false, false},
      {"empty", Bytes{}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = decode_record(c.value);
    ASSERT_EQ(record.has_value(), c.decodable);
    if (!record) continue;
    EXPECT_EQ(record->label, 7U);
    EXPECT_EQ(record->model_id, 1U);
    EXPECT_EQ(record->dims, 3U);
    EXPECT_EQ(record->client, c.client);
    const std::vector<float> rebuilt = record->vector();
    ASSERT_EQ(rebuilt.size(), 3U);
    // Rebuilding is lossy: the original 0.5 comes back as 64/127, about 0.504.
    EXPECT_NEAR(rebuilt[0], 64.0F / 127.0F, 1e-6);
    EXPECT_NEAR(rebuilt[1], -1.0F, 1e-6);
  }
}

TEST(VectorRecordTest, ZeroVectorRebuildsToZeros) {
  auto record = decode_record(encode_record(1, 1, quantize(std::vector<float>(4, 0.0F))));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->vector(), std::vector<float>(4, 0.0F));
}

TEST(VectorRecordTest, TreeKeysAreBigEndianRecordKeys) {
  // Keys are 128 bits wide, and the high half fills the first eight bytes.
  const Key key = (Key{0x0102030405060708ULL} << 64) | 0x090A0B0C0D0E0F10ULL;
  const auto bytes = monotonic_counter::key_bytes(key);
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[15], 0x10);
  EXPECT_TRUE(key_from_tree_key(bytes) == key);
  EXPECT_FALSE(key_from_tree_key(std::span<const std::uint8_t>(bytes.data(), 15)));
}

}  // namespace
}  // namespace kestrova::semantic::vector_index
