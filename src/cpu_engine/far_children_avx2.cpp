// The far-field test of a node's eight children at once (x86-64 with AVX2 and FMA, chosen at run time):
// should_node_be_approximated's operations on eight lanes, each rounded as the scalar one, so the same
// decisions.
#if defined(__x86_64__)
#include <immintrin.h>

#include "child_spheres.h"

namespace korvex::cpu_engine {

template <class T>
[[gnu::target("avx2,fma")]] unsigned avx2_far_children(korvex::traversal_rules::QueryRules<T> const& rules,
                                                       ChildSpheres const& c, Vec3 const& q) {
  const __m256 dx = _mm256_sub_ps(_mm256_set1_ps(q.x), _mm256_load_ps(c.x));
  const __m256 dy = _mm256_sub_ps(_mm256_set1_ps(q.y), _mm256_load_ps(c.y));
  const __m256 dz = _mm256_sub_ps(_mm256_set1_ps(q.z), _mm256_load_ps(c.z));
  // Vec3::length2: fma(z, z, fma(x, x, y·y)).
  const __m256 d2 = _mm256_fmadd_ps(dz, dz, _mm256_fmadd_ps(dx, dx, _mm256_mul_ps(dy, dy)));
  const __m256 rho = _mm256_load_ps(c.radius);
  const __m256 near = _mm256_add_ps(rho, _mm256_set1_ps(rules.reach));
  const __m256 beyond_beta = _mm256_cmp_ps(d2, _mm256_mul_ps(_mm256_set1_ps(rules.beta_sq), _mm256_mul_ps(rho, rho)),
                                           _CMP_GT_OQ);
  const __m256 beyond_reach = _mm256_cmp_ps(d2, _mm256_mul_ps(near, near), _CMP_GT_OQ);
  const __m256 beyond_minimum = _mm256_cmp_ps(d2, _mm256_set1_ps(kMinFarFieldDistanceSq), _CMP_GT_OQ);
  const __m256 far = _mm256_and_ps(_mm256_and_ps(beyond_beta, beyond_reach), beyond_minimum);
  return static_cast<unsigned>(_mm256_movemask_ps(far));
}

template unsigned avx2_far_children(korvex::traversal_rules::QueryRules<Triangle> const&, ChildSpheres const&,
                                    Vec3 const&);
template unsigned avx2_far_children(korvex::traversal_rules::QueryRules<PointNormal> const&, ChildSpheres const&,
                                    Vec3 const&);

}  // namespace korvex::cpu_engine
#endif
