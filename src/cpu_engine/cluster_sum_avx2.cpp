// Exact cluster sums eight primitives at a time (x86-64 with AVX2 and FMA, chosen at run time), with the
// portable form's bits. Only full clusters take this path; the last, partial one takes the portable form.
// The functions carry their target themselves: nothing shared is compiled for AVX2.
#if defined(__x86_64__)
#include <cstddef>

#include "cluster_sum.h"
#include "triangle_terms_avx2.h"

namespace cpu_engine {

using traversal_rules::kClusterSize;
using traversal_rules::QueryRules;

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
  return traversal_rules::butterfly_sum(terms);
}

float avx2_cluster_sum(QueryRules<PointNormal> const& rules, unsigned j, Vec3 const& q) {
  return portable_cluster_sum(rules, j, q);
}

}  // namespace cpu_engine
#endif
