#include "src/semantic/vector_index/e4m3_cosine.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrova::semantic::vector_index {

namespace {

// One component: magnitude bits m = exponent << 3 | mantissa. Normal values (exponent > 0) move into a
// float by shifting m to the float's exponent and mantissa fields and adding the difference of the biases
// (127 - 7); subnormal ones are mantissa * 2^-9. 0x7F (NaN) is never stored: the library saturates.
float e4m3_component(std::uint8_t byte) {
  const std::uint32_t magnitude = byte & 0x7FU;
  float value = 0.0F;
  if (magnitude < 8) {
    value = static_cast<float>(magnitude) / 512.0F;
  } else {
    const std::uint32_t bits = (magnitude << 20) + (120U << 23);
    value = std::bit_cast<float>(bits);
  }
  return (byte & 0x80U) != 0 ? -value : value;
}

float cosine_distance_from_sums(float ab, float aa, float bb) {
  if (aa == 0.0F || bb == 0.0F) return aa == 0.0F && bb == 0.0F ? 0.0F : 1.0F;
  return 1.0F - ab / (std::sqrt(aa) * std::sqrt(bb));
}

#if defined(__x86_64__)

// Eight components at once, as e4m3_component does each.
__attribute__((target("avx2,fma"))) inline __m256 e4m3_times_8(const std::uint8_t* bytes) {
  const __m256i widened = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
  const __m256i magnitude = _mm256_and_si256(widened, _mm256_set1_epi32(0x7F));
  const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(widened, _mm256_set1_epi32(0x80)), 24);
  const __m256 normal =
      _mm256_castsi256_ps(_mm256_add_epi32(_mm256_slli_epi32(magnitude, 20), _mm256_set1_epi32(120 << 23)));
  const __m256 subnormal = _mm256_mul_ps(_mm256_cvtepi32_ps(magnitude), _mm256_set1_ps(1.0F / 512.0F));
  const __m256 is_subnormal = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(8), magnitude));
  return _mm256_or_ps(_mm256_blendv_ps(normal, subnormal, is_subnormal), _mm256_castsi256_ps(sign));
}

__attribute__((target("avx2,fma"))) float sum_of_lanes(__m256 sums) {
  const __m128 halves = _mm_add_ps(_mm256_castps256_ps128(sums), _mm256_extractf128_ps(sums, 1));
  const __m128 pairs = _mm_add_ps(halves, _mm_movehl_ps(halves, halves));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

__attribute__((target("avx2,fma"))) float cosine_avx2(std::size_t a_address, std::size_t b_address,
                                                      std::size_t dims) {
  const auto* a = reinterpret_cast<const std::uint8_t*>(a_address);
  const auto* b = reinterpret_cast<const std::uint8_t*>(b_address);
  __m256 ab = _mm256_setzero_ps();
  __m256 aa = _mm256_setzero_ps();
  __m256 bb = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= dims; i += 8) {
    const __m256 x = e4m3_times_8(a + i);
    const __m256 y = e4m3_times_8(b + i);
    ab = _mm256_fmadd_ps(x, y, ab);
    aa = _mm256_fmadd_ps(x, x, aa);
    bb = _mm256_fmadd_ps(y, y, bb);
  }
  float dot = sum_of_lanes(ab);
  float a_norm = sum_of_lanes(aa);
  float b_norm = sum_of_lanes(bb);
  for (; i < dims; ++i) {
    const float x = e4m3_component(a[i]);
    const float y = e4m3_component(b[i]);
    dot += x * y;
    a_norm += x * x;
    b_norm += y * y;
  }
  return cosine_distance_from_sums(dot, a_norm, b_norm);
}

#endif

}  // namespace

E4m3CosineFn fast_e4m3_cosine() {
#if defined(__x86_64__)
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (supported) return &cosine_avx2;
#endif
  return nullptr;
}

}  // namespace kestrova::semantic::vector_index
