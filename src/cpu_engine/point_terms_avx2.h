#pragma once
// PointNormal::contributionToQuery on eight lanes with AVX2 and FMA, operation by operation as the scalar
// original (fused where it fuses, selects where it branches) for the plain dipole, x >= 2 or NaN (x the
// distance in units of epsilon). Closer lanes (the smoothed range calls the C library's erff and exp2f) are
// rare; the caller evaluates them with the scalar function, so every lane keeps the scalar bits. Include only
// into functions compiled for that target.
#if defined(__x86_64__)
#include <immintrin.h>

#include "geometry.h"
#include "triangle_terms_avx2.h"

namespace korvex::cpu_engine::avx2 {

/// The plain dipole terms of one point at eight queries, d·normal/(4π r³) with d = position − q, 0 where
/// r² < 1e-18, with r and the coincident lanes.
struct Dipoles {
  __m256 terms;
  __m256 r;
  __m256 coincident;
};

[[gnu::target("avx2,fma"), gnu::always_inline]] static inline Dipoles dipoles(V3 position, V3 normal, V3 q) {
  const V3 d = sub(position, q);
  const __m256 r2 = dot(d, d);
  const __m256 coincident = _mm256_cmp_ps(r2, _mm256_set1_ps(1e-18f), _CMP_LT_OQ);
  const __m256 r = _mm256_sqrt_ps(r2);
  const __m256 f = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(r2, r));
  const __m256 term = _mm256_mul_ps(f, _mm256_mul_ps(dot(d, normal), _mm256_set1_ps(0.07957747f)));
  return {select(coincident, _mm256_setzero_ps(), term), r, coincident};
}

/// The terms of one point at eight queries when 1/epsilon is +infinity or NaN: every x = r/epsilon is then
/// +infinity or NaN (r >= 1e-9 wherever the term is not 0), so every lane takes the plain 1/r³.
[[gnu::target("avx2,fma"), gnu::always_inline]] static inline __m256 plain_point_terms(V3 position, V3 normal, V3 q) {
  return dipoles(position, normal, q).terms;
}

/// Eight lanes of point terms, and the lanes (bit l for lane l) whose term the caller takes from the scalar
/// function.
struct PointLanes {
  __m256 terms;
  int scalar;
};

/// The terms of one point at the eight queries q: the plain dipole where x = r·inv_epsilon >= 2 or NaN, and
/// 0 where r² < 1e-18 as in the scalar function; the other lanes (smoothed or the small-x limit) left to it.
[[gnu::target("avx2,fma"), gnu::always_inline]] static inline PointLanes point_terms(V3 position, V3 normal, V3 q,
                                                                                     __m256 inv_epsilon) {
  const Dipoles plain = dipoles(position, normal, q);
  const __m256 within_reach = _mm256_cmp_ps(_mm256_mul_ps(inv_epsilon, plain.r), _mm256_set1_ps(2.0f), _CMP_LT_OQ);
  return {plain.terms, _mm256_movemask_ps(_mm256_andnot_ps(plain.coincident, within_reach))};
}

}  // namespace korvex::cpu_engine::avx2
#endif
