#pragma once
// The native approximation's terms (the hot spots of query/fine_winding_number.h on one lane): the far
// children of a node summed from their float32 expansions, and a near leaf cluster summed part by part, each
// part of four primitives by its float32 expansion where the far-field test passes it and exactly otherwise. A
// portable form, and on x86-64 one on eight lanes (AVX2 and FMA); fastest() picks one at run time. The two
// forms add the same terms in different orders, so each is deterministic but their bits may differ.
#include "child_spheres.h"
#include "cpu_features.h"
#include "fine_expansions.h"
#include "float_expansion.h"
#include "kernels/traversal_rules.h"

namespace korvex::cpu_engine {

/// What the terms read: the tree's rules (the far-field test of nodes and clusters, the exact terms), the
/// parts' beta², and the fine level.
template <class T>
struct FineRules {
  korvex::traversal_rules::QueryRules<T> rules;
  float part_beta_sq;
  FineExpansions const* fine;

  /// Whether part p of `parts` is far enough from q for its expansion: the tree's test with the parts' beta.
  bool part_is_far(ClusterParts const& parts, unsigned p, Vec3 const& q) const {
    return korvex::is_far_from(q, Vec3{parts.x[p], parts.y[p], parts.z[p]}, parts.radius[p], part_beta_sq,
                               rules.reach);
  }
};

/// The sum at q of the expansions of node slots `far` (bits), whose centres are in `c`.
inline float portable_far_children_sum(ChildSpheres const& c, ChildExpansions const& e, unsigned far, Vec3 const& q) {
  float sum = 0.0f;
  for (; far != 0; far &= far - 1) {
    const unsigned s = static_cast<unsigned>(__builtin_ctz(far));
    sum += expansion_value(c.x[s] - q.x, c.y[s] - q.y, c.z[s] - q.z, [&](unsigned k) { return e.at[k][s]; });
  }
  return sum;
}

/// Leaf cluster j's terms at q, part by part in order.
template <class T>
float portable_fine_cluster_sum(FineRules<T> const& r, unsigned j, Vec3 const& q) {
  ClusterParts const& parts = r.fine->parts[j];
  const unsigned n = r.rules.tree.num_primitives;
  float sum = 0.0f;
  for (unsigned p = 0; p < kPartsPerCluster; ++p) {
    const unsigned begin = j * kClusterSize + p * kPartSize;
    if (begin >= n) break;
    if (r.part_is_far(parts, p, q)) {
      sum += expansion_value(parts.x[p] - q.x, parts.y[p] - q.y, parts.z[p] - q.z,
                             [&](unsigned k) { return parts.at[k][p]; });
      continue;
    }
    for (unsigned i = begin; i < begin + kPartSize && i < n; ++i) {
      sum += r.rules.primitive_term(T::load(r.rules.tree.geometry, i, n), true, q);
    }
  }
  return sum;
}

#if defined(__x86_64__)
/// The eight-lane forms; they need a processor with AVX2 and FMA.
float avx2_far_children_sum(ChildSpheres const& c, ChildExpansions const& e, unsigned far, Vec3 const& q);
float avx2_fine_cluster_sum(FineRules<Triangle> const& r, unsigned j, Vec3 const& q);
float avx2_fine_cluster_sum(FineRules<PointNormal> const& r, unsigned j, Vec3 const& q);
#endif

template <class T>
struct FineTerms {
  float (*far_children_sum)(ChildSpheres const& c, ChildExpansions const& e, unsigned far, Vec3 const& q);
  float (*cluster_sum)(FineRules<T> const& r, unsigned j, Vec3 const& q);

  static FineTerms portable() { return {&portable_far_children_sum, &portable_fine_cluster_sum<T>}; }
  /// The fastest form this processor runs.
  static FineTerms fastest() {
#if defined(__x86_64__)
    if (processor_runs_avx2_fma()) {
      return {&avx2_far_children_sum,
              static_cast<float (*)(FineRules<T> const&, unsigned, Vec3 const&)>(&avx2_fine_cluster_sum)};
    }
#endif
    return portable();
  }
};

}  // namespace korvex::cpu_engine
