// Exact cluster sums eight primitives at a time (x86-64 with AVX2 and FMA, chosen at run time), with the
// portable form's bits (PointNormal::contributionToQuery and the triangle term repeated operation by
// operation). Only full clusters take this path; the last, partial one takes the portable form.
// The functions carry their target themselves: nothing shared is compiled for AVX2.
#if defined(__x86_64__)
#include <cstddef>

#include "cluster_sum.h"
#include "triangle_terms_avx2.h"

namespace korvex::cpu_engine {

using korvex::traversal_rules::kClusterSize;
using korvex::traversal_rules::QueryRules;

namespace {

/// korvex::traversal_rules::butterfly_sum on eight lanes: the same additions of the same pairs.
[[gnu::target("avx2,fma")]] float butterfly_sum(float const (&terms)[kClusterSize]) {
  const __m256 by_16 = _mm256_add_ps(_mm256_load_ps(terms), _mm256_load_ps(terms + 16));
  const __m256 by_16_high = _mm256_add_ps(_mm256_load_ps(terms + 8), _mm256_load_ps(terms + 24));
  const __m256 by_8 = _mm256_add_ps(by_16, by_16_high);
  const __m128 by_4 = _mm_add_ps(_mm256_castps256_ps128(by_8), _mm256_extractf128_ps(by_8, 1));
  const __m128 by_2 = _mm_add_ps(by_4, _mm_movehl_ps(by_4, by_4));
  return _mm_cvtss_f32(_mm_add_ss(by_2, _mm_movehdup_ps(by_2)));
}

}  // namespace

[[gnu::target("avx2,fma")]] float avx2_cluster_sum(QueryRules<Triangle> const& rules, unsigned j, Vec3 const& q) {
  if ((j + 1) * kClusterSize > rules.tree.num_primitives) return portable_cluster_sum(rules, j, q);
  using namespace avx2;
  const std::size_t stride = rules.tree.geometry.count;
  const V3 query{_mm256_set1_ps(q.x), _mm256_set1_ps(q.y), _mm256_set1_ps(q.z)};
  const __m256 coordinate = _mm256_set1_ps(fmaxf(fmaxf(fabsf(q.x), fabsf(q.y)), fabsf(q.z)));
  alignas(32) float terms[kClusterSize];
  for (unsigned lanes = 0; lanes < kClusterSize; lanes += 8) {
    const float* first = rules.tree.geometry.data + std::size_t(j) * kClusterSize + lanes;
    const V3 p0 = load3(first, stride);
    const V3 p1 = load3(first + 3 * stride, stride);
    const V3 p2 = load3(first + 6 * stride, stride);
    _mm256_store_ps(terms + lanes, triangle_terms(p0, p1, p2, query, coordinate));
  }
  return butterfly_sum(terms);
}

// PointNormal::contributionToQuery of eight points at q, except in the smoothing range (0.1 <= x < 2, x the
// distance in units of epsilon), whose erf the lanes flagged in `smoothed` leave to the scalar function.
[[gnu::target("avx2,fma")]] float avx2_cluster_sum(QueryRules<PointNormal> const& rules, unsigned j, Vec3 const& q) {
  using namespace avx2;
  const unsigned n = rules.tree.num_primitives;
  if ((j + 1) * kClusterSize > n) return portable_cluster_sum(rules, j, q);
  const std::size_t stride = rules.tree.geometry.count;
  const V3 query{_mm256_set1_ps(q.x), _mm256_set1_ps(q.y), _mm256_set1_ps(q.z)};
  const float inv_epsilon = rules.inv_epsilon;
  const __m256 small_limit = _mm256_set1_ps((inv_epsilon * (inv_epsilon * inv_epsilon)) * 0.75225276f);
  alignas(32) float terms[kClusterSize];
  for (unsigned lanes = 0; lanes < kClusterSize; lanes += 8) {
    const float* first = rules.tree.geometry.data + std::size_t(j) * kClusterSize + lanes;
    const V3 d = sub(load3(first, stride), query);
    const V3 normal = load3(first + 3 * stride, stride);
    const __m256 r2 = dot(d, d);
    const __m256 coincident = _mm256_cmp_ps(r2, _mm256_set1_ps(1e-18f), _CMP_LT_OQ);
    const __m256 r = _mm256_sqrt_ps(r2);
    const __m256 x = _mm256_mul_ps(_mm256_set1_ps(inv_epsilon), r);
    const __m256 plain = _mm256_cmp_ps(x, _mm256_set1_ps(2.0f), _CMP_NLT_UQ);  // x >= 2 or NaN
    const __m256 small = _mm256_cmp_ps(x, _mm256_set1_ps(0.1f), _CMP_LT_OQ);
    const __m256 f = select(plain, _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(r2, r)), small_limit);
    const __m256 term = _mm256_mul_ps(f, _mm256_mul_ps(dot(d, normal), _mm256_set1_ps(0.07957747f)));
    _mm256_store_ps(terms + lanes, select(coincident, _mm256_setzero_ps(), term));
    const int smoothed = ~_mm256_movemask_ps(_mm256_or_ps(coincident, _mm256_or_ps(plain, small))) & 0xFF;
    for (int bits = smoothed; bits != 0; bits &= bits - 1) {
      const unsigned lane = lanes + static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(bits)));
      terms[lane] = rules.primitive_term(PointNormal::load(rules.tree.geometry, j * kClusterSize + lane, n), true, q);
    }
  }
  return butterfly_sum(terms);
}

}  // namespace korvex::cpu_engine
#endif
