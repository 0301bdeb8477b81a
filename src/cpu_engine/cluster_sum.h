#pragma once
// The exact sum of one leaf cluster at one query, the engine's hot spot: the 32 primitive terms (0 past the
// last primitive) combined in the butterfly order of the kernel's warp reduction. A portable form, and on
// x86-64 a form vectorized with AVX2 and FMA (the same operations on eight lanes at once, so the same bits);
// fastest() picks one at run time.
#include <type_traits>

#include "cpu_features.h"
#include "kernels/traversal_rules.h"

namespace korvex::cpu_engine {

template <class T>
float portable_cluster_sum(korvex::traversal_rules::QueryRules<T> const& rules, unsigned j, Vec3 const& q) {
  float terms[korvex::traversal_rules::kClusterSize];
  const unsigned n = rules.tree.num_primitives;
  for (unsigned lane = 0; lane < korvex::traversal_rules::kClusterSize; ++lane) {
    const unsigned p = j * korvex::traversal_rules::kClusterSize + lane;
    terms[lane] = rules.primitive_term(T::load(rules.tree.geometry, p, n), p < n, q);
  }
  return korvex::traversal_rules::butterfly_sum(terms);
}

#if defined(__x86_64__)
/// The vectorized forms; they need a processor with AVX2 and FMA.
float avx2_cluster_sum(korvex::traversal_rules::QueryRules<Triangle> const& rules, unsigned j, Vec3 const& q);
float avx2_cluster_sum(korvex::traversal_rules::QueryRules<PointNormal> const& rules, unsigned j, Vec3 const& q);
#endif

template <class T>
struct ClusterSum {
  float (*sum)(korvex::traversal_rules::QueryRules<T> const& rules, unsigned j, Vec3 const& q);

  float operator()(korvex::traversal_rules::QueryRules<T> const& rules, unsigned j, Vec3 const& q) const {
    return sum(rules, j, q);
  }

  static ClusterSum portable() { return {&portable_cluster_sum<T>}; }
  static ClusterSum vectorized() {
#if defined(__x86_64__)
    return {static_cast<float (*)(korvex::traversal_rules::QueryRules<T> const&, unsigned, Vec3 const&)>(
        &avx2_cluster_sum)};
#else
    return portable();
#endif
  }
  /// The fastest form this processor runs.
  static ClusterSum fastest() {
#if defined(__x86_64__)
    if (processor_runs_avx2_fma()) return vectorized();
#endif
    return portable();
  }
};

}  // namespace korvex::cpu_engine
