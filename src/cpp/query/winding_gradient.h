#pragma once
// The gradient of the approximate winding number with respect to the query point, as a query kind of the
// depth-first walk: the winding-number kind (winding_number.h) with the same verdicts, whose terms are the
// derivatives of its terms (winding_derivatives.h): a far node or cluster adds the gradient of its expansion, a
// near cluster the sum of its primitives' gradients.
#include <cuda_runtime.h>

#include "kernels/traversal_rules.h"
#include "query/warp_lanes.h"
#include "query/winding_number.h"
#include "vec3.h"
#include "winding_derivatives.h"

namespace korvex::query {

/// A lane's gradient, each term added as it comes.
struct GradientSum {
  Vec3 sum{0.0f, 0.0f, 0.0f};

  __host__ __device__ void add_expansion(Vec3 const& q, Vec3 const& center, TailorCoefficientsF16 const& c) {
    sum += korvex::expansion_gradient(q, center, c);
  }
  __host__ __device__ void add(Vec3 const& term) { sum += term; }
  __host__ __device__ Vec3 total() const { return sum; }
};

/// Term of primitive p of a cluster in an exact gradient sum; 0 past the last primitive.
template <class T>
__host__ __device__ inline Vec3 primitive_gradient(QueryRules<T> const& rules, T const& primitive, bool holds,
                                                   Vec3 const& q) {
  return holds ? korvex::query_gradient(primitive, q, rules.inv_epsilon) : Vec3{0.0f, 0.0f, 0.0f};
}

/// The 32 lanes' vector terms summed component by component by the butterfly.
struct ButterflyVectorSum {
  __device__ Vec3 operator()(Vec3 const& term) const {
    return {warp_reduce_add_xor(term.x), warp_reduce_add_xor(term.y), warp_reduce_add_xor(term.z)};
  }
};

/// The shared device functions combined across the warp's lanes (the kernel's forms).
struct SharedGradientForms {
  template <class T>
  struct Held {
    T primitive;
    bool holds;
  };

  /// The gradient of cluster j's exact sum at the query of each lane in `set`, handed to that lane's add.
  template <class Lanes, class T, class Add>
  __device__ void cluster_sum(Lanes const& lanes, QueryRules<T> const& rules, unsigned j, unsigned set, Vec3 const& q,
                              Add&& add) const {
    const unsigned n = rules.tree.num_primitives;
    lanes.combine_cluster(
        j, set, q, [&](unsigned p) { return Held<T>{T::load(rules.tree.geometry, p, n), p < n}; },
        [&](Held<T> const& held, Vec3 const& qt) { return primitive_gradient(rules, held.primitive, held.holds, qt); },
        ButterflyVectorSum{}, add);
  }
};

/// The gradient at q of a surface of at most one cluster: every primitive in index order.
template <class T>
__host__ __device__ inline Vec3 single_cluster_gradient(SoAView<T> const& geometry, unsigned n, float inv_epsilon,
                                                        Vec3 const& q) {
  Vec3 sum{0.0f, 0.0f, 0.0f};
  for (unsigned k = 0; k < n; ++k) sum += korvex::query_gradient(T::load(geometry, k, n), q, inv_epsilon);
  return sum;
}

/// The gradient kind: the winding number's walk summing gradients.
template <class T, class Forms>
using WindingGradient = WindingNumber<T, GradientSum, Forms>;

}  // namespace korvex::query
