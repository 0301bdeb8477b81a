#pragma once
// Triangle::contributionToQuery on eight lanes with AVX2 and FMA: each function repeats its scalar original
// operation by operation (the same IEEE operations, fused where the original fuses, selects where it
// branches), so every lane has the scalar bits; the differential test holds the two together. Include only
// into functions compiled for that target; everything here is inlined into them.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "geometry.h"

namespace korvex::cpu_engine::avx2 {

#define KORVEX_AVX2 [[gnu::target("avx2,fma"), gnu::always_inline]] static inline

struct V3 {
  __m256 x, y, z;
};

KORVEX_AVX2 V3 sub(V3 a, V3 b) { return {_mm256_sub_ps(a.x, b.x), _mm256_sub_ps(a.y, b.y), _mm256_sub_ps(a.z, b.z)}; }
/// Vec3::dot: fma(z, b.z, fma(x, b.x, y * b.y)).
KORVEX_AVX2 __m256 dot(V3 a, V3 b) {
  return _mm256_fmadd_ps(a.z, b.z, _mm256_fmadd_ps(a.x, b.x, _mm256_mul_ps(a.y, b.y)));
}
/// Vec3::cross: each product rounded, then the difference.
KORVEX_AVX2 V3 cross(V3 a, V3 b) {
  return {_mm256_sub_ps(_mm256_mul_ps(a.y, b.z), _mm256_mul_ps(a.z, b.y)),
          _mm256_sub_ps(_mm256_mul_ps(a.z, b.x), _mm256_mul_ps(a.x, b.z)),
          _mm256_sub_ps(_mm256_mul_ps(a.x, b.y), _mm256_mul_ps(a.y, b.x))};
}
KORVEX_AVX2 __m256 length(V3 a) { return _mm256_sqrt_ps(dot(a, a)); }
KORVEX_AVX2 __m256 select(__m256 condition, __m256 if_true, __m256 if_false) {
  return _mm256_blendv_ps(if_false, if_true, condition);
}
KORVEX_AVX2 __m256 sign_bits(__m256 v) { return _mm256_and_ps(v, _mm256_set1_ps(-0.0f)); }
KORVEX_AVX2 __m256 absolute(__m256 v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }

/// korvex::atan_unit_interval.
KORVEX_AVX2 __m256 atan_unit_interval(__m256 t) {
  const __m256 z = _mm256_mul_ps(t, t);
  __m256 p = _mm256_set1_ps(-0.0017936245f);
  for (const float c :
       {0.010914618f, -0.031177869f, 0.057957616f, -0.08403452f, 0.109521866f, -0.14264242f, 0.19998549f, -0.333333f}) {
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(c));
  }
  return _mm256_fmadd_ps(_mm256_mul_ps(t, z), p, t);
}

/// korvex::atan2f.
KORVEX_AVX2 __m256 atan2(__m256 y, __m256 x) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 ax = absolute(x);
  const __m256 ay = absolute(y);
  const __m256 swapped = _mm256_cmp_ps(ay, ax, _CMP_GT_OQ);
  const __m256 x_negative = _mm256_castsi256_ps(
      _mm256_cmpeq_epi32(_mm256_castps_si256(sign_bits(x)), _mm256_castps_si256(_mm256_set1_ps(-0.0f))));
  const __m256 larger = select(swapped, ay, ax);
  const __m256 smaller = select(swapped, ax, ay);
  const __m256 quotient = _mm256_div_ps(smaller, larger);
  const __m256 equal = _mm256_cmp_ps(ax, ay, _CMP_EQ_OQ);
  const __m256 larger_zero = _mm256_cmp_ps(larger, zero, _CMP_EQ_OQ);
  const __m256 t = select(equal, select(larger_zero, zero, _mm256_set1_ps(1.0f)), quotient);
  const __m256 r = atan_unit_interval(t);
  const __m256 offset_hi =
      select(swapped, _mm256_set1_ps(1.5707964f), select(x_negative, _mm256_set1_ps(3.1415927f), zero));
  const __m256 offset_lo =
      select(swapped, _mm256_set1_ps(-4.371139e-8f), select(x_negative, _mm256_set1_ps(-8.742278e-8f), zero));
  const __m256 negate = _mm256_xor_ps(swapped, x_negative);
  const __m256 signed_r = select(negate, _mm256_xor_ps(r, _mm256_set1_ps(-0.0f)), r);
  const __m256 magnitude = _mm256_add_ps(_mm256_add_ps(offset_lo, signed_r), offset_hi);
  return _mm256_or_ps(absolute(magnitude), sign_bits(y));
}

/// Triangle::contributionToQuery of eight triangles at q, whose largest coordinate magnitude is `coordinate`.
KORVEX_AVX2 __m256 triangle_terms(V3 p0, V3 p1, V3 p2, V3 q, __m256 coordinate) {
  const V3 a = sub(p0, q);
  const V3 b = sub(p1, q);
  const V3 c = sub(p2, q);
  const __m256 la = length(a);
  const __m256 lb = length(b);
  const __m256 lc = length(c);
  const __m256 det = dot(a, cross(b, c));
  const __m256 t = _mm256_mul_ps(la, lb);
  const __m256 u = _mm256_mul_ps(dot(a, b), lc);
  const __m256 s1 = _mm256_fmadd_ps(t, lc, u);
  const __m256 s2 = _mm256_fmadd_ps(lb, dot(a, c), s1);
  const __m256 denom = _mm256_fmadd_ps(la, dot(b, c), s2);
  const __m256 tolerance =
      _mm256_mul_ps(_mm256_set1_ps(Triangle::kOnTriangle),
                    _mm256_fmadd_ps(coordinate, _mm256_fmadd_ps(lc, _mm256_add_ps(la, lb), t), _mm256_mul_ps(t, lc)));
  const V3 n = cross(sub(p1, p0), sub(p2, p0));
  const __m256 zero = _mm256_setzero_ps();
  const __m256 zero_area =
      _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(n.x, zero, _CMP_EQ_OQ), _mm256_cmp_ps(n.y, zero, _CMP_EQ_OQ)),
                    _mm256_cmp_ps(n.z, zero, _CMP_EQ_OQ));
  const __m256 on_triangle = _mm256_and_ps(_mm256_cmp_ps(absolute(det), tolerance, _CMP_LE_OQ),
                                           _mm256_or_ps(_mm256_cmp_ps(denom, tolerance, _CMP_LE_OQ), zero_area));
  const __m256 term = _mm256_mul_ps(atan2(det, denom), _mm256_set1_ps(0.15915494f));
  return select(on_triangle, zero, term);
}

KORVEX_AVX2 V3 load3(const float* first, std::size_t stride) {
  return {_mm256_loadu_ps(first), _mm256_loadu_ps(first + stride), _mm256_loadu_ps(first + 2 * stride)};
}

/// fmaxf of each lane: a NaN operand loses to the other.
KORVEX_AVX2 __m256 fmax(__m256 a, __m256 b) {
  const __m256 larger = _mm256_max_ps(a, b);
  return select(_mm256_cmp_ps(a, a, _CMP_UNORD_Q), b, select(_mm256_cmp_ps(b, b, _CMP_UNORD_Q), a, larger));
}
/// fmaxf(fmaxf(|x|, |y|), |z|) of each lane: the largest coordinate magnitude.
KORVEX_AVX2 __m256 largest_magnitude(V3 p) { return fmax(fmax(absolute(p.x), absolute(p.y)), absolute(p.z)); }

#undef KORVEX_AVX2

}  // namespace korvex::cpu_engine::avx2
#endif
