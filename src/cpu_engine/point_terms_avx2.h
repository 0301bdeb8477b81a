#pragma once
// PointNormal::contributionToQuery on eight lanes with AVX2 and FMA, operation by operation as the scalar
// original (fused where it fuses, selects where it branches). The smoothed range (0.1 <= x < 2 in units of
// epsilon) calls the C library's erff and exp2f; the caller evaluates those lanes with the scalar function,
// so every lane keeps the scalar bits. Include only into functions compiled for that target.
#if defined(__x86_64__)
#include <immintrin.h>

#include "geometry.h"
#include "triangle_terms_avx2.h"

namespace korvex::cpu_engine::avx2 {

/// Eight lanes of point terms and the lanes left to the scalar function (all bits set there).
struct PointLanes {
  __m256 terms;
  __m256 smoothed;
};

/// The terms of one point at the eight queries q; `small_x_factor` is ε⁻³·4/(3√π) as the scalar form
/// rounds it.
[[gnu::target("avx2,fma"), gnu::always_inline]] static inline PointLanes point_terms(V3 position, V3 normal, V3 q,
                                                                                     __m256 inv_epsilon,
                                                                                     __m256 small_x_factor) {
  const V3 d = sub(position, q);
  const __m256 r2 = dot(d, d);
  const __m256 coincident = _mm256_cmp_ps(r2, _mm256_set1_ps(1e-18f), _CMP_LT_OQ);
  const __m256 r = _mm256_sqrt_ps(r2);
  const __m256 x = _mm256_mul_ps(inv_epsilon, r);
  const __m256 plain = _mm256_cmp_ps(x, _mm256_set1_ps(2.0f), _CMP_NLT_UQ);  // x >= 2 or NaN
  const __m256 small = _mm256_cmp_ps(x, _mm256_set1_ps(0.1f), _CMP_LT_OQ);
  const __m256 f = select(plain, _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(r2, r)), small_x_factor);
  const __m256 term = _mm256_mul_ps(f, _mm256_mul_ps(dot(d, normal), _mm256_set1_ps(0.07957747f)));
  const __m256 smoothed = _mm256_andnot_ps(_mm256_or_ps(coincident, _mm256_or_ps(plain, small)),
                                           _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
  return {select(coincident, _mm256_setzero_ps(), term), smoothed};
}

/// point_terms when 1/epsilon is +infinity or NaN: every x = r/epsilon is then +infinity or NaN (r >= 1e-9
/// wherever the term is not 0), so every lane takes the plain 1/r³ and none is smoothed.
[[gnu::target("avx2,fma"), gnu::always_inline]] static inline __m256 plain_point_terms(V3 position, V3 normal, V3 q) {
  const V3 d = sub(position, q);
  const __m256 r2 = dot(d, d);
  const __m256 coincident = _mm256_cmp_ps(r2, _mm256_set1_ps(1e-18f), _CMP_LT_OQ);
  const __m256 r = _mm256_sqrt_ps(r2);
  const __m256 f = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(r2, r));
  const __m256 term = _mm256_mul_ps(f, _mm256_mul_ps(dot(d, normal), _mm256_set1_ps(0.07957747f)));
  return select(coincident, _mm256_setzero_ps(), term);
}

}  // namespace korvex::cpu_engine::avx2
#endif
