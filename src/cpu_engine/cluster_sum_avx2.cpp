// Exact cluster sums eight primitives at a time (x86-64 with AVX2 and FMA, chosen at run time), with the
// portable form's bits (PointNormal::contributionToQuery and the triangle term repeated operation by
// operation). Only full clusters take this path; the last, partial one takes the portable form.
// The functions carry their target themselves: nothing shared is compiled for AVX2.
#if defined(__x86_64__)
#include <cstddef>

#include "cluster_sum.h"
#include "point_terms_avx2.h"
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

// PointNormal::contributionToQuery of eight points at q; lanes within 2·epsilon from the scalar function.
[[gnu::target("avx2,fma")]] float avx2_cluster_sum(QueryRules<PointNormal> const& rules, unsigned j, Vec3 const& q) {
  using namespace avx2;
  const unsigned n = rules.tree.num_primitives;
  if ((j + 1) * kClusterSize > n) return portable_cluster_sum(rules, j, q);
  const std::size_t stride = rules.tree.geometry.count;
  const V3 query{_mm256_set1_ps(q.x), _mm256_set1_ps(q.y), _mm256_set1_ps(q.z)};
  const __m256 inv_epsilon = _mm256_set1_ps(rules.inv_epsilon);
  alignas(32) float terms[kClusterSize];
  for (unsigned lanes = 0; lanes < kClusterSize; lanes += 8) {
    const float* first = rules.tree.geometry.data + std::size_t(j) * kClusterSize + lanes;
    const PointLanes t = point_terms(load3(first, stride), load3(first + 3 * stride, stride), query, inv_epsilon);
    _mm256_store_ps(terms + lanes, t.terms);
    for (int bits = t.scalar; bits != 0; bits &= bits - 1) {
      const unsigned lane = lanes + static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(bits)));
      terms[lane] = rules.primitive_term(PointNormal::load(rules.tree.geometry, j * kClusterSize + lane, n), true, q);
    }
  }
  return butterfly_sum(terms);
}

}  // namespace korvex::cpu_engine
#endif
