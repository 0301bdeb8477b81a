#pragma once
// The approximate winding number as a query kind of the depth-first walk: a node or leaf cluster far enough
// from the query (traversal_rules.h) adds its stored expansion, a near cluster its exact sum; nothing is
// skipped. `Sum` adds the terms in the order they come (each lane its own); `Forms` evaluates what has faster
// forms on some lanes policies: a cluster's exact sum and the far-field test of a node's eight children.
#include <cuda_runtime.h>

#include "bvh8.h"
#include "kernels/traversal_rules.h"
#include "query/depth_first_walk.h"
#include "query/warp_lanes.h"
#include "tailor_coefficients.h"
#include "vec3.h"

namespace korvex::query {

using korvex::traversal_rules::QueryRules;

/// A lane's sum with each term added as it comes, the expansions by the shared device function.
struct PlainSum {
  float sum = 0.0f;

  __device__ void add_expansion(Vec3 const& q, Vec3 const& center, TailorCoefficientsF16 const& c) {
    sum += korvex::traversal_rules::expansion_term(q, center, c);
  }
  __device__ void add(float term) { sum += term; }
  __device__ float total() const { return sum; }
};

/// The shared device functions, combined across the lanes by the lanes policy (the kernels' forms).
struct SharedWindingForms {
  template <class T>
  struct Held {
    T primitive;
    bool holds;
  };

  /// The exact sum of cluster j at the query of each lane in `set`, handed to that lane's add: the terms of the
  /// cluster's primitives (0 past the last one) in the butterfly order.
  template <class Lanes, class T, class Add>
  __device__ void cluster_sum(Lanes const& lanes, QueryRules<T> const& rules, unsigned j, unsigned set, Vec3 const& q,
                              Add&& add) const {
    const unsigned n = rules.tree.num_primitives;
    lanes.combine_cluster(
        j, set, q, [&](unsigned p) { return Held<T>{T::load(rules.tree.geometry, p, n), p < n}; },
        [&](Held<T> const& held, Vec3 const& qt) { return rules.primitive_term(held.primitive, held.holds, qt); },
        ButterflySum{}, add);
  }
};

template <class T, class Sum, class Forms>
class WindingNumber {
 public:
  static constexpr bool kApproximates = true;
  static constexpr bool kSkips = false;

  /// `coefficient_copy`: the lanes' shared copy of an expansion record (the warp's; unused by one lane).
  __host__ __device__ WindingNumber(QueryRules<T> const& rules, Forms const& forms,
                                    TailorCoefficientsF16* coefficient_copy, Vec3 const& q, Sum sum)
      : rules_(rules), forms_(forms), coefficient_copy_(coefficient_copy), q_(q), sum_(sum) {}

  template <class Lanes>
  __host__ __device__ Verdict node_verdict(Lanes const&, BVH8Node const& node, unsigned) const {
    return rules_.far(q_, node.getAABB()) ? Verdict::approximate : Verdict::open;
  }
  template <class Lanes>
  __host__ __device__ Verdict cluster_verdict(Lanes const& lanes, unsigned j) const {
    return rules_.far(q_, lanes.read(rules_.tree.leaf_aabbs + j)) ? Verdict::approximate : Verdict::open;
  }
  template <class Children>
  __host__ __device__ ChildVerdicts child_verdicts(unsigned, Children const& children) const {
    return {forms_.far_children(rules_, children, q_), 0u};
  }

  template <class Lanes>
  __host__ __device__ void far_node(Lanes const& lanes, unsigned n, bool mine) {
    TailorCoefficientsF16 const& c = lanes.share(coefficient_copy_, rules_.tree.internal_coefficients + n);
    if (mine) sum_.add_expansion(q_, lanes.node(n).center_of_mass, c);
  }
  template <class Lanes>
  __host__ __device__ void far_cluster(Lanes const& lanes, unsigned j, bool mine) {
    TailorCoefficientsF16 const& c = lanes.share(coefficient_copy_, rules_.tree.leaf_coefficients + j);
    // The centre from the record as cluster_verdict reads it: one address for both reads.
    if (mine) sum_.add_expansion(q_, lanes.read(rules_.tree.leaf_aabbs + j).center_of_mass, c);
  }
  template <class Lanes>
  __host__ __device__ void near_cluster(Lanes const& lanes, unsigned j, unsigned set) {
    forms_.cluster_sum(lanes, rules_, j, set, q_, [&](auto const& total) { sum_.add(total); });
  }

  /// The winding number (or what `Sum` accumulates of its terms, a gradient say): every term added.
  __host__ __device__ auto total() { return sum_.total(); }

 private:
  QueryRules<T> const& rules_;
  Forms const& forms_;
  TailorCoefficientsF16* coefficient_copy_;
  Vec3 q_;
  Sum sum_;
};

}  // namespace korvex::query
