// brute_force's inner loop with eight queries in each vector's lanes and several vectors of queries per pass
// over the tile (independent compensated sums overlap their latency): every lane adds the same primitive in
// the same order with the same Kahan step as the scalar loop, so each query keeps its bits.
#include "brute_force_avx2.h"

#include <algorithm>

#include "cpu_features.h"

#if defined(__x86_64__)
#include "lanes8.h"
#endif

namespace korvex::cpu_engine {

bool avx2_brute_force_available() { return processor_runs_avx2_fma(); }

#if defined(__x86_64__)
namespace {

using lanes8::Floats8;
using lanes8::Vec3x8;

constexpr std::size_t kLanes = kLanesOf<Floats8>;

/// Solid angles of one triangle at kGroups vectors of eight queries (korvex::solid_angle_term on lanes).
struct TriangleTerms {
  template <unsigned kGroups>
  KORVEX_LANES8_ENTRY void operator()(const Triangle& t, const Vec3x8 (&q)[kGroups], Floats8 (&out)[kGroups]) const {
    const Vec3x8 p0 = Vec3x8::broadcast(t.p0), p1 = Vec3x8::broadcast(t.p1), p2 = Vec3x8::broadcast(t.p2);
    for (unsigned g = 0; g < kGroups; ++g) out[g] = solid_angle_term(p0, p1, p2, q[g]);
  }
};

/// The scalar term, out of line: the lanes within 2·epsilon.
[[gnu::noinline]] float scalar_point_term(const PointNormal& p, Vec3 q, float inv_epsilon) {
  return p.contributionToQuery(q, inv_epsilon);
}

/// The point term's near-range hook on lanes: the plain factor, with the lanes within 2·epsilon (not
/// coincident) noted for the scalar form as bits first_bit + l of *scalar.
struct NearLanes {
  unsigned* scalar;
  unsigned first_bit;
  KORVEX_LANES8_ENTRY Floats8 operator()(Floats8 x, Floats8 r2, Floats8 r, Floats8 /*inv_epsilon*/,
                                         lanes8::Mask8 coincident) const {
    *scalar |= lane_bits(x < 2.0f && !coincident) << first_bit;
    return plain_dipole_factor(r2, r);
  }
};

/// The hook for a 1/epsilon of +infinity or NaN: every x is then +infinity or NaN (r ≥ 1e-9 wherever the term
/// is not 0), so every lane takes the plain factor.
struct PlainLanes {
  KORVEX_LANES8_ENTRY Floats8 operator()(Floats8 /*x*/, Floats8 r2, Floats8 r, Floats8 /*inv_epsilon*/,
                                         lanes8::Mask8 /*coincident*/) const {
    return plain_dipole_factor(r2, r);
  }
};

/// Dipoles of one point at kGroups vectors of eight queries (korvex::point_term on lanes); lanes within
/// 2·epsilon from the scalar function, after one test of all groups.
struct PointTerms {
  float inv_epsilon;

  template <unsigned kGroups>
  KORVEX_LANES8_ENTRY void operator()(const PointNormal& p, const Vec3x8 (&q)[kGroups], Floats8 (&out)[kGroups]) const {
    static_assert(kGroups * kLanes <= 32);
    const Vec3x8 position = Vec3x8::broadcast(p.position), normal = Vec3x8::broadcast(p.normal);
    unsigned scalar = 0;  // bit 8g + l for lane l of group g
    for (unsigned g = 0; g < kGroups; ++g) {
      out[g] = point_term(position - q[g], normal, Floats8(inv_epsilon), NearLanes{&scalar, unsigned(kLanes) * g});
    }
    if (scalar == 0) return;
    for (unsigned g = 0; g < kGroups; ++g) {
      const unsigned group = scalar >> (kLanes * g) & 0xFFu;
      if (group == 0) continue;
      out[g] = with_lanes_replaced(out[g], group,
                                   [&](unsigned l) { return scalar_point_term(p, q[g].lane(l), inv_epsilon); });
    }
  }
};

/// Plain dipoles of one point at kGroups vectors of eight queries, for a 1/epsilon that smooths no lane.
struct PlainPointTerms {
  float inv_epsilon;

  template <unsigned kGroups>
  KORVEX_LANES8_ENTRY void operator()(const PointNormal& p, const Vec3x8 (&q)[kGroups], Floats8 (&out)[kGroups]) const {
    const Vec3x8 position = Vec3x8::broadcast(p.position), normal = Vec3x8::broadcast(p.normal);
    for (unsigned g = 0; g < kGroups; ++g) {
      out[g] = point_term(position - q[g], normal, Floats8(inv_epsilon), PlainLanes{});
    }
  }
};

/// For each of the `count` queries, adds the terms of tile[k] for k in order to its compensated sum, kGroups
/// vectors of eight queries at a time. A last pass of fewer queries repeats its last query in the spare lanes.
template <unsigned kGroups, class Primitive, class Terms>
KORVEX_LANES8_ENTRY void add_tile(const Vec3* queries, std::size_t count, const Primitive* tile, unsigned tile_count,
                                  float* sums, float* compensations, const Terms& terms) {
  constexpr std::size_t kQueries = kLanes * kGroups;
  for (std::size_t first = 0; first < count; first += kQueries) {
    alignas(32) float x[kQueries], y[kQueries], z[kQueries], sum[kQueries], comp[kQueries];
    const std::size_t used = std::min(count - first, kQueries);
    for (std::size_t l = 0; l < kQueries; ++l) {
      const std::size_t i = first + std::min(l, used - 1);
      x[l] = queries[i].x, y[l] = queries[i].y, z[l] = queries[i].z;
      sum[l] = sums[i], comp[l] = compensations[i];
    }
    Vec3x8 lanes[kGroups];
    Floats8 s[kGroups], c[kGroups];
    for (unsigned g = 0; g < kGroups; ++g) {
      const std::size_t l = g * kLanes;
      lanes[g] = {Floats8::load(x + l), Floats8::load(y + l), Floats8::load(z + l)};
      s[g] = Floats8::load(sum + l), c[g] = Floats8::load(comp + l);
    }
    for (unsigned k = 0; k < tile_count; ++k) {
      Floats8 t[kGroups];
      terms(tile[k], lanes, t);
      for (unsigned g = 0; g < kGroups; ++g) {
        const Floats8 compensated = t[g] - c[g];
        const Floats8 total = s[g] + compensated;
        c[g] = (total - s[g]) - compensated;
        s[g] = total;
      }
    }
    for (unsigned g = 0; g < kGroups; ++g) s[g].store(sum + g * kLanes), c[g].store(comp + g * kLanes);
    for (std::size_t l = 0; l < used; ++l) sums[first + l] = sum[l], compensations[first + l] = comp[l];
  }
}

}  // namespace

void avx2_add_triangle_tile(const Vec3* queries, std::size_t count, const Triangle* tile, unsigned tile_count,
                            float* sums, float* compensations) {
  add_tile<1>(queries, count, tile, tile_count, sums, compensations, TriangleTerms{});
}

void avx2_add_point_tile(const Vec3* queries, std::size_t count, const PointNormal* tile, unsigned tile_count,
                         float inv_epsilon, float* sums, float* compensations) {
  if (!(inv_epsilon < INFINITY)) {  // +infinity or NaN; -infinity (epsilon -0) puts every lane within reach
    return add_tile<4>(queries, count, tile, tile_count, sums, compensations, PlainPointTerms{inv_epsilon});
  }
  add_tile<4>(queries, count, tile, tile_count, sums, compensations, PointTerms{inv_epsilon});
}
#endif

}  // namespace korvex::cpu_engine
