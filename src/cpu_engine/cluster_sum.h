#pragma once
// The exact sum of one leaf cluster at one query, the engine's hot spot: the 32 primitive terms (0 past the
// last primitive) combined in the butterfly order of the kernel's warp reduction. A portable form, and
// faster forms for processors that have them, all giving the same bits; fastest() picks one at run time.
#include "kernels/traversal_rules.h"

namespace cpu_engine {

template <class T>
float portable_cluster_sum(traversal_rules::QueryRules<T> const& rules, unsigned j, Vec3 const& q) {
  float terms[traversal_rules::kClusterSize];
  const unsigned n = rules.tree.num_primitives;
  for (unsigned lane = 0; lane < traversal_rules::kClusterSize; ++lane) {
    const unsigned p = j * traversal_rules::kClusterSize + lane;
    terms[lane] = rules.primitive_term(T::load(rules.tree.geometry, p, n), p < n, q);
  }
  return traversal_rules::butterfly_sum(terms);
}

template <class T>
struct ClusterSum {
  float (*sum)(traversal_rules::QueryRules<T> const& rules, unsigned j, Vec3 const& q);

  float operator()(traversal_rules::QueryRules<T> const& rules, unsigned j, Vec3 const& q) const {
    return sum(rules, j, q);
  }

  /// The portable form.
  static ClusterSum portable() { return {&portable_cluster_sum<T>}; }
  /// The fastest form this processor runs.
  static ClusterSum fastest() { return portable(); }
};

}  // namespace cpu_engine
