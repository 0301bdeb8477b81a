// Exact cluster sums eight primitives at a time (x86-64 with AVX2 and FMA, chosen at run time): the shared
// terms (korvex::solid_angle_term, korvex::point_term) and the butterfly compiled on eight lanes, so the
// portable form's bits. Only full clusters take this path; the last, partial one takes the portable form.
#if defined(__x86_64__)
#include <cstddef>

#include "cluster_sum.h"
#include "lanes8.h"
#include "point_term_lanes.h"

namespace korvex::cpu_engine {

using korvex::traversal_rules::kClusterSize;
using korvex::traversal_rules::QueryRules;
using lanes8::Floats8;
using lanes8::Vec3x8;

namespace {

constexpr unsigned kLaneGroups = kClusterSize / kLanesOf<Floats8>;

/// The portable form, out of line: the partial cluster.
template <class T>
[[gnu::noinline]] float partial_cluster_sum(QueryRules<T> const& rules, unsigned j, Vec3 const& q) {
  return portable_cluster_sum(rules, j, q);
}

}  // namespace

KORVEX_LANES8_ENTRY float avx2_cluster_sum(QueryRules<Triangle> const& rules, unsigned j, Vec3 const& q) {
  if ((j + 1) * kClusterSize > rules.tree.num_primitives) return partial_cluster_sum(rules, j, q);
  const std::size_t stride = rules.tree.geometry.count;
  const Vec3x8 query = Vec3x8::broadcast(q);
  Floats8 terms[kLaneGroups];
  for (unsigned g = 0; g < kLaneGroups; ++g) {
    const float* first = rules.tree.geometry.data + std::size_t(j) * kClusterSize + g * kLanesOf<Floats8>;
    terms[g] = solid_angle_term(Vec3x8::load(first, stride), Vec3x8::load(first + 3 * stride, stride),
                                Vec3x8::load(first + 6 * stride, stride), query);
  }
  return korvex::traversal_rules::butterfly_sum(terms);
}

KORVEX_LANES8_ENTRY float avx2_cluster_sum(QueryRules<PointNormal> const& rules, unsigned j, Vec3 const& q) {
  if ((j + 1) * kClusterSize > rules.tree.num_primitives) return partial_cluster_sum(rules, j, q);
  const std::size_t stride = rules.tree.geometry.count;
  Floats8 terms[kLaneGroups];
  for (unsigned g = 0; g < kLaneGroups; ++g) {
    const unsigned lane0 = j * kClusterSize + g * kLanesOf<Floats8>;
    const float* first = rules.tree.geometry.data + lane0;
    terms[g] = point_terms(rules, Vec3x8::load(first, stride), Vec3x8::load(first + 3 * stride, stride), q,
                           [&](unsigned l) { return lane0 + l; });
  }
  return korvex::traversal_rules::butterfly_sum(terms);
}

}  // namespace korvex::cpu_engine
#endif
