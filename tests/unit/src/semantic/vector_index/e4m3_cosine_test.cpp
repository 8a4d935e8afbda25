/*
 * Compares the fast cosine distance over e4m3 bytes, an 8-bit float format, with a slow reference
 * worked out in double precision from the format's definition. Random vectors go through both,
 * while zero and opposite vectors are checked against fixed answers. The fast function is fetched
 * at run time and is null on a CPU without AVX2, in which case the tests skip.
 */
#include "src/semantic/vector_index/e4m3_cosine.hpp"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova::semantic::vector_index {
namespace {

// The format's definition: sign, exponent e (bias 7), mantissa m; e = 0 is subnormal, m * 2^-9.
double e4m3_reference(std::uint8_t byte) {
  // Bit 7 is the sign, bits 6 to 3 the exponent and bits 2 to 0 the mantissa. For 0x38 the
  // exponent is 7 and the mantissa 0, which gives 1.0.
  const int exponent = (byte >> 3) & 0xF;
  const int mantissa = byte & 0x7;
  const double magnitude =
      exponent == 0 ? std::ldexp(mantissa, -9) : std::ldexp(1.0 + mantissa / 8.0, exponent - 7);
  return (byte & 0x80) != 0 ? -magnitude : magnitude;
}

double reference_distance(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double ab = 0;
  double aa = 0;
  double bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += e4m3_reference(a[i]) * e4m3_reference(b[i]);
    aa += e4m3_reference(a[i]) * e4m3_reference(a[i]);
    bb += e4m3_reference(b[i]) * e4m3_reference(b[i]);
  }
  // A zero norm would divide by zero, so two zero vectors count as equal and a single one as
  // distance 1.
  if (aa == 0 || bb == 0) return aa == 0 && bb == 0 ? 0.0 : 1.0;
  return 1.0 - ab / std::sqrt(aa * bb);
}

float fast_distance(E4m3CosineFn fast, const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // The function takes the addresses as integers, and one length serves both vectors, so they must
  // be equally long.
  return fast(reinterpret_cast<std::size_t>(a.data()), reinterpret_cast<std::size_t>(b.data()), a.size());
}

TEST(E4m3CosineTest, MatchesTheFormatsDefinitionOverEveryValueAndTheTail) {
  const E4m3CosineFn fast = fast_e4m3_cosine();
  if (fast == nullptr) GTEST_SKIP() << "this CPU has no AVX2";
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(5);
  // Every byte but the two NaNs, spread over vectors of whole blocks only, a block and a tail, and a tail
  // only.
  std::uniform_int_distribution<int> any_byte(0, 255);
  for (const std::size_t dims : {std::size_t{384}, std::size_t{29}, std::size_t{13}, std::size_t{3}}) {
    for (int round = 0; round < 50; ++round) {
      std::vector<std::uint8_t> a(dims);
      std::vector<std::uint8_t> b(dims);
      for (std::size_t i = 0; i < dims; ++i) {
        // 0x7F and 0xFF are drawn again, since a single NaN would turn the whole sum into NaN.
        do a[i] = static_cast<std::uint8_t>(any_byte(random)); while ((a[i] & 0x7F) == 0x7F);
        do b[i] = static_cast<std::uint8_t>(any_byte(random)); while ((b[i] & 0x7F) == 0x7F);
      }
      EXPECT_NEAR(fast_distance(fast, a, b), reference_distance(a, b), 1e-5) << dims;
      EXPECT_NEAR(fast_distance(fast, a, a), 0.0, 1e-5) << dims;
    }
  }
}

TEST(E4m3CosineTest, ZeroVectorsFollowTheLibrarysRule) {
  const E4m3CosineFn fast = fast_e4m3_cosine();
  if (fast == nullptr) GTEST_SKIP() << "this CPU has no AVX2";
  const std::vector<std::uint8_t> zero(16, 0);
  std::vector<std::uint8_t> one = zero;
  one[9] = 0x38;  // 1.0
  std::vector<std::uint8_t> minus_one = zero;
  minus_one[9] = 0xB8;  // -1.0
  EXPECT_EQ(fast_distance(fast, zero, zero), 0.0F);
  EXPECT_EQ(fast_distance(fast, zero, one), 1.0F);
  EXPECT_EQ(fast_distance(fast, one, zero), 1.0F);
  EXPECT_NEAR(fast_distance(fast, one, minus_one), 2.0F, 1e-6);
}

}  // namespace
}  // namespace kestrova::semantic::vector_index
