// brute_force's inner loop with eight queries in each vector's lanes and several vectors of queries per pass
// over the tile (independent compensated sums overlap their latency): every lane adds the same primitive in
// the same order with the same Kahan step as the scalar loop, so each query keeps its bits.
#include "brute_force_avx2.h"

#include <algorithm>

#include "cpu_features.h"

#if defined(__x86_64__)
#include "point_terms_avx2.h"
#include "triangle_terms_avx2.h"
#endif

namespace korvex::cpu_engine {

bool avx2_brute_force_available() { return processor_runs_avx2_fma(); }

#if defined(__x86_64__)
namespace {

using namespace avx2;

constexpr std::size_t kLanes = 8;

#define KORVEX_AVX2_INLINE [[gnu::target("avx2,fma"), gnu::always_inline]] inline

KORVEX_AVX2_INLINE __m256 broadcast(float v) { return _mm256_set1_ps(v); }
KORVEX_AVX2_INLINE V3 broadcast(Vec3 v) { return {broadcast(v.x), broadcast(v.y), broadcast(v.z)}; }

/// Solid angles of one triangle at kGroups vectors of eight queries.
struct TriangleTerms {
  /// Per group of eight queries: the largest coordinate magnitude of each.
  struct Queries {
    V3 q;
    __m256 coordinate;
  };
  KORVEX_AVX2_INLINE Queries queries(V3 q) const { return {q, largest_magnitude(q)}; }
  template <unsigned kGroups>
  KORVEX_AVX2_INLINE void operator()(const Triangle& t, const Queries (&lanes)[kGroups], __m256 (&out)[kGroups]) const {
    for (unsigned g = 0; g < kGroups; ++g) {
      out[g] = triangle_terms(broadcast(t.p0), broadcast(t.p1), broadcast(t.p2), lanes[g].q, lanes[g].coordinate);
    }
  }
};

/// The scalar term, out of line so that it is compiled exactly as the kernel's (no contraction into the
/// vector target's FMA).
[[gnu::noinline]] float scalar_point_term(const PointNormal& p, Vec3 q, float inv_epsilon) {
  return p.contributionToQuery(q, inv_epsilon);
}

/// `terms` at the eight queries q with the lanes set in `scalar` from the scalar function.
[[gnu::target("avx2,fma")]] __m256 with_scalar_lanes(const PointNormal& p, V3 q, __m256 terms, int scalar,
                                                     float inv_epsilon) {
  alignas(32) float x[kLanes], y[kLanes], z[kLanes], out[kLanes];
  _mm256_store_ps(x, q.x), _mm256_store_ps(y, q.y), _mm256_store_ps(z, q.z);
  _mm256_store_ps(out, terms);
  for (int bits = scalar; bits != 0; bits &= bits - 1) {
    const unsigned l = static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(bits)));
    out[l] = scalar_point_term(p, {x[l], y[l], z[l]}, inv_epsilon);
  }
  return _mm256_load_ps(out);
}

struct PointQueries {
  V3 q;
};

/// Dipoles of one point at kGroups vectors of eight queries; lanes within 2·epsilon from the scalar function,
/// after one test of all groups.
struct PointTerms {
  float inv_epsilon;
  __m256 inv_epsilon_lanes;

  using Queries = PointQueries;
  KORVEX_AVX2_INLINE Queries queries(V3 q) const { return {q}; }
  template <unsigned kGroups>
  KORVEX_AVX2_INLINE void operator()(const PointNormal& p, const Queries (&lanes)[kGroups],
                                     __m256 (&out)[kGroups]) const {
    static_assert(kGroups * kLanes <= 32);
    unsigned scalar = 0;  // bit 8g + l for lane l of group g
    for (unsigned g = 0; g < kGroups; ++g) {
      const PointLanes terms = point_terms(broadcast(p.position), broadcast(p.normal), lanes[g].q, inv_epsilon_lanes);
      out[g] = terms.terms;
      scalar |= static_cast<unsigned>(terms.scalar) << (kLanes * g);
    }
    if (scalar == 0) return;
    for (unsigned g = 0; g < kGroups; ++g) {
      const int group = static_cast<int>(scalar >> (kLanes * g) & 0xFFu);
      if (group != 0) out[g] = with_scalar_lanes(p, lanes[g].q, out[g], group, inv_epsilon);
    }
  }
};

/// Plain dipoles of one point at kGroups vectors of eight queries, for a 1/epsilon that smooths no lane.
struct PlainPointTerms {
  using Queries = PointQueries;
  KORVEX_AVX2_INLINE Queries queries(V3 q) const { return {q}; }
  template <unsigned kGroups>
  KORVEX_AVX2_INLINE void operator()(const PointNormal& p, const Queries (&lanes)[kGroups],
                                     __m256 (&out)[kGroups]) const {
    for (unsigned g = 0; g < kGroups; ++g) {
      out[g] = plain_point_terms(broadcast(p.position), broadcast(p.normal), lanes[g].q);
    }
  }
};

/// For each of the `count` queries, adds the terms of tile[k] for k in order to its compensated sum, kGroups
/// vectors of eight queries at a time. A last pass of fewer queries repeats its last query in the spare lanes.
template <unsigned kGroups, class Primitive, class Terms>
[[gnu::target("avx2,fma")]] void add_tile(const Vec3* queries, std::size_t count, const Primitive* tile,
                                          unsigned tile_count, float* sums, float* compensations, const Terms& terms) {
  constexpr std::size_t kQueries = kLanes * kGroups;
  for (std::size_t first = 0; first < count; first += kQueries) {
    alignas(32) float x[kQueries], y[kQueries], z[kQueries], sum[kQueries], comp[kQueries];
    const std::size_t used = std::min(count - first, kQueries);
    for (std::size_t l = 0; l < kQueries; ++l) {
      const std::size_t i = first + std::min(l, used - 1);
      x[l] = queries[i].x, y[l] = queries[i].y, z[l] = queries[i].z;
      sum[l] = sums[i], comp[l] = compensations[i];
    }
    typename Terms::Queries lanes[kGroups];
    __m256 s[kGroups], c[kGroups];
    for (unsigned g = 0; g < kGroups; ++g) {
      const std::size_t l = g * kLanes;
      lanes[g] = terms.queries({_mm256_load_ps(x + l), _mm256_load_ps(y + l), _mm256_load_ps(z + l)});
      s[g] = _mm256_load_ps(sum + l), c[g] = _mm256_load_ps(comp + l);
    }
    for (unsigned k = 0; k < tile_count; ++k) {
      __m256 t[kGroups];
      terms(tile[k], lanes, t);
      for (unsigned g = 0; g < kGroups; ++g) {
        const __m256 compensated = _mm256_sub_ps(t[g], c[g]);
        const __m256 total = _mm256_add_ps(s[g], compensated);
        c[g] = _mm256_sub_ps(_mm256_sub_ps(total, s[g]), compensated);
        s[g] = total;
      }
    }
    for (unsigned g = 0; g < kGroups; ++g) {
      _mm256_store_ps(sum + g * kLanes, s[g]), _mm256_store_ps(comp + g * kLanes, c[g]);
    }
    for (std::size_t l = 0; l < used; ++l) sums[first + l] = sum[l], compensations[first + l] = comp[l];
  }
}

#undef KORVEX_AVX2_INLINE

}  // namespace

void avx2_add_triangle_tile(const Vec3* queries, std::size_t count, const Triangle* tile, unsigned tile_count,
                            float* sums, float* compensations) {
  add_tile<1>(queries, count, tile, tile_count, sums, compensations, TriangleTerms{});
}

[[gnu::target("avx2,fma")]] void avx2_add_point_tile(const Vec3* queries, std::size_t count, const PointNormal* tile,
                                                     unsigned tile_count, float inv_epsilon, float* sums,
                                                     float* compensations) {
  if (!(inv_epsilon < INFINITY)) {  // +infinity or NaN
    return add_tile<4>(queries, count, tile, tile_count, sums, compensations, PlainPointTerms{});
  }
  const PointTerms terms{inv_epsilon, _mm256_set1_ps(inv_epsilon)};
  add_tile<4>(queries, count, tile, tile_count, sums, compensations, terms);
}
#endif

}  // namespace korvex::cpu_engine
