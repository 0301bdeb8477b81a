// brute_force's inner loop for triangles with eight queries in the lanes: every lane adds the same primitive
// in the same order with the same Kahan step as the scalar loop, so each query keeps its bits.
#include "brute_force_avx2.h"

#if defined(__x86_64__)
#include "triangle_terms_avx2.h"
#endif

namespace cpu_engine {

bool avx2_brute_force_available() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

#if defined(__x86_64__)
[[gnu::target("avx2,fma")]] void avx2_add_triangle_tile(const Vec3* queries, std::size_t count, const Triangle* tile,
                                                        unsigned tile_count, float* sums, float* compensations) {
  using namespace avx2;
  constexpr std::size_t kLanes = 8;
  for (std::size_t first = 0; first < count; first += kLanes) {
    // A last group of fewer than eight queries repeats its last query in the spare lanes.
    alignas(32) float x[kLanes], y[kLanes], z[kLanes], sum[kLanes], comp[kLanes];
    const std::size_t lanes = count - first < kLanes ? count - first : kLanes;
    for (std::size_t l = 0; l < kLanes; ++l) {
      const std::size_t i = first + (l < lanes ? l : lanes - 1);
      x[l] = queries[i].x, y[l] = queries[i].y, z[l] = queries[i].z;
      sum[l] = sums[i], comp[l] = compensations[i];
    }
    const V3 q{_mm256_load_ps(x), _mm256_load_ps(y), _mm256_load_ps(z)};
    const __m256 coordinate = largest_magnitude(q);
    __m256 s = _mm256_load_ps(sum), c = _mm256_load_ps(comp);
    for (unsigned k = 0; k < tile_count; ++k) {
      const Triangle& t = tile[k];
      const V3 p0{_mm256_set1_ps(t.p0.x), _mm256_set1_ps(t.p0.y), _mm256_set1_ps(t.p0.z)};
      const V3 p1{_mm256_set1_ps(t.p1.x), _mm256_set1_ps(t.p1.y), _mm256_set1_ps(t.p1.z)};
      const V3 p2{_mm256_set1_ps(t.p2.x), _mm256_set1_ps(t.p2.y), _mm256_set1_ps(t.p2.z)};
      const __m256 term = triangle_terms(p0, p1, p2, q, coordinate);
      const __m256 compensated = _mm256_sub_ps(term, c);
      const __m256 total = _mm256_add_ps(s, compensated);
      c = _mm256_sub_ps(_mm256_sub_ps(total, s), compensated);
      s = total;
    }
    _mm256_store_ps(sum, s);
    _mm256_store_ps(comp, c);
    for (std::size_t l = 0; l < lanes; ++l) sums[first + l] = sum[l], compensations[first + l] = comp[l];
  }
}
#endif

}  // namespace cpu_engine
