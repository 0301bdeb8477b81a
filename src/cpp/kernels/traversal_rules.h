#pragma once
// What one query of the approximation does in the tree, for everything that carries it out: the walk of
// query/depth_first_walk.h, in the warp-cooperative kernel and in the native CPU engine. A node or cluster that
// passes the far-field test adds its expansion and hides its subtree; otherwise its slots are taken in order
// 0 to 7: a Leaf slot is settled at once (the cluster's expansion when it passes the test, its exact sum
// otherwise), an Internal slot goes on the stack, so Internal children are popped in decreasing slot order.
// An exact cluster sum combines the 32 terms of its primitives (0 where the cluster has fewer) in the order
// of a 32-lane butterfly. The rules that evaluate terms are device functions: in the CPU build those are
// plain functions, which the native engine calls.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>

#include "aabb.h"
#include "bvh8.h"
#include "kernels/node_approx.h"
#include "lanewise.h"
#include "tailor_coefficients.h"
#include "tree_shape.h"
#include "tree_view.h"
#include "vec3.h"

namespace korvex::traversal_rules {

using korvex::cluster_count;
using korvex::kClusterSize;
using korvex::kMaxStackEntries;
using korvex::stack_capacity;
inline constexpr unsigned kSlotsPerNode = kBvh8Slots;

/// The inputs of every decision and term: the tree, beta², the point kernel's 1/epsilon and the distance
/// beyond a node's radius within which it is not approximated (T::far_field_reach).
template <class T>
struct QueryRules {
  TreeView<T> tree;
  float beta_sq;
  float inv_epsilon;
  float reach;

  /// Whether the node or cluster with this box is far enough from q to use its expansion.
  __device__ bool far(Vec3 const& q, AABB const& box) const {
    return should_node_be_approximated(q, box, beta_sq, reach);
  }
  /// Term of primitive p (of cluster j: p = 32j + lane) in an exact cluster sum; 0 past the last primitive.
  __device__ float primitive_term(T const& primitive, bool holds_primitive, Vec3 const& q) const {
    return holds_primitive ? primitive.contributionToQuery(q, inv_epsilon) : 0.0f;
  }
};

/// Value at q of the stored expansion `c` about `center`.
__device__ inline float expansion_term(Vec3 const& q, Vec3 const& center, TailorCoefficientsF16 const& c) {
  return compute_node_approximation(q, center, c.zero_order, c.first_order, c.second_order);
}

/// Calls leaf(slot) for each Leaf slot and internal(node index) for each Internal slot (kind 3 counts as
/// Internal), in slot order 0 to 7.
template <class LeafSlot, class InternalSlot>
__host__ __device__ void for_each_child(BVH8Node const& node, LeafSlot&& leaf, InternalSlot&& internal) {
  unsigned next_internal = node.child_base;
  for (unsigned k = 0; k < kSlotsPerNode; ++k) {
    const ChildType kind = node.getChildMeta(k);
    if (kind == ChildType::Empty) continue;
    if (kind == ChildType::Leaf) {
      leaf(k);
      continue;
    }
    internal(next_internal);
    ++next_internal;
  }
}

/// The 32 terms of an exact cluster sum combined as the 32-lane butterfly does it: terms l and l + 16 first,
/// then l and l + 8, 4, 2 and 1 (each pairwise sum is the same in both lanes that form it). The terms are
/// floats, or values of kLanesOf<F> consecutive terms each, whose last steps combine lanes of one value.
/// Overwrites terms.
template <class F, unsigned kValues>
__host__ __device__ inline float butterfly_sum(F (&terms)[kValues]) {
  constexpr unsigned kWidth = kLanesOf<F>;
  static_assert(kValues * kWidth == kClusterSize);
  for (unsigned half = kClusterSize / 2; half >= kWidth; half /= 2) {
    for (unsigned l = 0; l < half / kWidth; ++l) terms[l] = terms[l] + terms[l + half / kWidth];
  }
  if constexpr (kWidth > 1) {
    for (unsigned half = kWidth / 2; half > 0; half /= 2) terms[0] = terms[0] + lanes_shifted_down(terms[0], half);
  }
  return first_lane(terms[0]);
}

}  // namespace korvex::traversal_rules
