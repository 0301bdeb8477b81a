// The native approximation's terms on eight lanes (x86-64 with AVX2 and FMA, chosen at run time): the
// expansions of a node's far children, or of a cluster's far parts, as one eight-lane evaluation of
// expansion_value; the near parts' exact terms two parts (eight primitives) at a time, by the shared
// korvex::solid_angle_term and korvex::point_term. Only full clusters take this path; the last, partial one
// takes the portable form.
#if defined(__x86_64__)
#include <cstddef>

#include "fine_terms.h"
#include "lanes8.h"
#include "point_term_lanes.h"

namespace korvex::cpu_engine {

using lanes8::Floats8;
using lanes8::Mask8;
using lanes8::Vec3x8;

namespace {

template <class T>
[[gnu::noinline]] float partial_cluster_sum(FineRules<T> const& r, unsigned j, Vec3 const& q) {
  return portable_fine_cluster_sum(r, j, q);
}

/// The expansions at q of the eight lanes about `centers`, coefficient k at at[k]; 0 where `far` is not set.
KORVEX_LANES8_ENTRY Floats8 far_terms(Vec3x8 const& centers, float const (&at)[CompactExpansion::kFloats][8], Mask8 far,
                                      Vec3 const& q) {
  const Vec3x8 r = centers - Vec3x8::broadcast(q);
  const Floats8 value = expansion_value(r.x, r.y, r.z, [&](unsigned k) { return Floats8::load(at[k]); });
  return select(far, value, 0.0f);
}

/// Lanes 0-3 from part `low`'s four primitives, lanes 4-7 from part `high`'s, of component array `component`
/// (the primitives' SoA component, from the cluster's first primitive).
KORVEX_LANES8_ENTRY Floats8 two_parts(const float* component, unsigned low, unsigned high) {
  return lanes8::load_halves(component + low * kPartSize, component + high * kPartSize);
}

KORVEX_LANES8_ENTRY Vec3x8 two_parts_vector(const float* first, std::size_t stride, unsigned low, unsigned high) {
  return {two_parts(first, low, high), two_parts(first + stride, low, high), two_parts(first + 2 * stride, low, high)};
}

/// The sum of the cluster's far parts' expansions and, two parts at a time, its near parts' exact terms
/// (`exact(low, high)`: the eight terms of parts low and high).
template <class T, class Exact>
KORVEX_LANES8_ENTRY float parts_sum(FineRules<T> const& r, unsigned j, Vec3 const& q, Exact&& exact) {
  ClusterParts const& parts = r.fine->parts[j];
  const Vec3x8 centers{Floats8::load(parts.x), Floats8::load(parts.y), Floats8::load(parts.z)};
  const Mask8 far = is_far_from(Vec3x8::broadcast(q), centers, Floats8::load(parts.radius), r.part_beta_sq,
                                r.rules.reach);
  const unsigned far_bits = lane_bits(far);
  Floats8 total = far_bits != 0 ? far_terms(centers, parts.at, far, q) : Floats8(0.0f);
  for (unsigned near = ~far_bits & 0xFFu; near != 0;) {
    const unsigned low = static_cast<unsigned>(__builtin_ctz(near));
    near &= near - 1;
    if (near == 0) {  // one part left: its terms in the lower lanes
      total = total + select(lanes8::lanes_of_bits(0x0Fu), exact(low, low), 0.0f);
      break;
    }
    const unsigned high = static_cast<unsigned>(__builtin_ctz(near));
    near &= near - 1;
    total = total + exact(low, high);
  }
  return lane_sum(total);
}

}  // namespace

KORVEX_LANES8_ENTRY float avx2_far_children_sum(ChildSpheres const& c, ChildExpansions const& e, unsigned far,
                                                Vec3 const& q) {
  const Vec3x8 centers{Floats8::load(c.x), Floats8::load(c.y), Floats8::load(c.z)};
  return lane_sum(far_terms(centers, e.at, lanes8::lanes_of_bits(far), q));
}

KORVEX_LANES8_ENTRY float avx2_fine_cluster_sum(FineRules<Triangle> const& r, unsigned j, Vec3 const& q) {
  if ((j + 1) * kClusterSize > r.rules.tree.num_primitives) return partial_cluster_sum(r, j, q);
  const std::size_t stride = r.rules.tree.geometry.count;
  const float* first = r.rules.tree.geometry.data + std::size_t(j) * kClusterSize;
  const Vec3x8 query = Vec3x8::broadcast(q);
  return parts_sum(r, j, q, [&](unsigned low, unsigned high) {
    return solid_angle_term(two_parts_vector(first, stride, low, high),
                            two_parts_vector(first + 3 * stride, stride, low, high),
                            two_parts_vector(first + 6 * stride, stride, low, high), query);
  });
}

KORVEX_LANES8_ENTRY float avx2_fine_cluster_sum(FineRules<PointNormal> const& r, unsigned j, Vec3 const& q) {
  if ((j + 1) * kClusterSize > r.rules.tree.num_primitives) return partial_cluster_sum(r, j, q);
  const std::size_t stride = r.rules.tree.geometry.count;
  const unsigned first_point = j * kClusterSize;
  const float* first = r.rules.tree.geometry.data + first_point;
  return parts_sum(r, j, q, [&](unsigned low, unsigned high) {
    return point_terms(r.rules, two_parts_vector(first, stride, low, high),
                       two_parts_vector(first + 3 * stride, stride, low, high), q, [&](unsigned l) {
                         return first_point + (l < kPartSize ? low : high) * kPartSize + l % kPartSize;
                       });
  });
}

}  // namespace korvex::cpu_engine
#endif
