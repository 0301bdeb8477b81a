#pragma once
// The arithmetic of one leaf cluster and of the bottom-up boxes, shared by the leaf stage's kernel (one warp per
// cluster) and its native CPU form: each lane's share of the cluster's totals and how two shares combine, the
// cluster's centre and records, and the merge of two children's boxes into their parent's. Both forms combine
// the lanes' shares in the same order, so they give the same bits.
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include "aabb.h"
#include "binary_node.h"
#include "geometry.h"
#include "tailor_coefficients.h"

namespace korvex::leaf_cluster {

/// Weight a cluster of zero total weight climbs with, so that its arrival is never mistaken for a first one.
inline constexpr float kZeroWeightArrival = 1e-10f;

/// Floats of an expansion as the lanes sum them: 3 + 9 + 18 of a TailorCoefficients record.
inline constexpr unsigned kExpansionTerms = 30;

__host__ __device__ inline float primitive_weight(Triangle const& triangle) { return triangle.get_weight(); }
__host__ __device__ inline float primitive_weight(PointNormal const&) { return 1.0f; }
__host__ __device__ inline Vec3 primitive_position(Triangle const& triangle) { return triangle.centroid(); }
__host__ __device__ inline Vec3 primitive_position(PointNormal const& point) { return point.position; }

/// Box corners of a lane's share.
struct Corners {
  Vec3_f16 lo;
  Vec3_f16 hi;
};

/// What the lanes of one leaf cluster agree on: corners, Σ w·position and Σ w.
struct ClusterTotals {
  Corners corners;
  Vec3 weighted_position;
  float weight;
};

/// One lane's share: its primitive's box, weight and weighted position; the empty box and zeros when not valid.
template <class T>
__host__ __device__ ClusterTotals lane_totals(T const& primitive, bool valid) {
  ClusterTotals lane{{Vec3_f16::from_float({1e38f, 1e38f, 1e38f}), Vec3_f16::from_float({-1e38f, -1e38f, -1e38f})},
                     {0.0f, 0.0f, 0.0f},
                     0.0f};
  if (valid) {
    const AABB box = primitive.get_aabb();
    lane.corners = {box.bounds_min, box.bounds_max};
    lane.weight = primitive_weight(primitive);
    lane.weighted_position = primitive_position(primitive) * lane.weight;
  }
  return lane;
}

/// A lane's share combined with its partner's (own operand first).
__host__ __device__ inline ClusterTotals combine(ClusterTotals const& own, ClusterTotals const& partner) {
  return {
      {Vec3_f16::minimum(own.corners.lo, partner.corners.lo), Vec3_f16::maximum(own.corners.hi, partner.corners.hi)},
      own.weighted_position + partner.weighted_position,
      own.weight + partner.weight};
}

/// The cluster's centre of mass: the weighted mean position, the origin for zero total weight.
__host__ __device__ inline Vec3 cluster_center(ClusterTotals const& totals) {
  const float w = totals.weight;
  return w > 0.0f ? totals.weighted_position * (1.0f / w) : Vec3{0.0f, 0.0f, 0.0f};
}

/// A lane's distance to the centre (0 when not valid); the cluster's radius is their largest, by fmaxf.
template <class T>
__host__ __device__ float lane_radius(T const& primitive, bool valid, Vec3 const& center) {
  return valid ? primitive.max_distance_to(center) : 0.0f;
}

/// A lane's 30 expansion terms about `center`, in the order the lanes sum them (zeros when not valid).
template <class T>
__host__ __device__ void lane_expansion_terms(T const& primitive, bool valid, Vec3 const& center, float* terms) {
  TailorCoefficients lane;
  primitive.get_tailor_terms(center, valid, lane.zero_order, lane.first_order, lane.second_order);
  terms[0] = lane.zero_order.x;
  terms[1] = lane.zero_order.y;
  terms[2] = lane.zero_order.z;
  for (unsigned k = 0; k < 9; ++k) terms[3 + k] = lane.first_order.m[k];
  for (unsigned k = 0; k < 18; ++k) terms[12 + k] = lane.second_order.m[k];
}

/// The expansion whose 30 terms are `sums`.
__host__ __device__ inline TailorCoefficients expansion_from_terms(float const* sums) {
  TailorCoefficients sum;
  sum.zero_order = {sums[0], sums[1], sums[2]};
  for (unsigned k = 0; k < 9; ++k) sum.first_order.m[k] = sums[3 + k];
  for (unsigned k = 0; k < 18; ++k) sum.second_order.m[k] = sums[12 + k];
  return sum;
}

/// Writes a box's corners and centre, leaving its radius as it is.
__host__ __device__ inline void store_box(AABB& out, Corners const& corners, Vec3 const& center) {
  out.bounds_min = corners.lo;
  out.bounds_max = corners.hi;
  out.center_of_mass = center;
}

/// Writes a leaf cluster's box (with its approximation radius) and its stored expansion.
__host__ __device__ inline void store_leaf(AABB& box, TailorCoefficientsF16& out, ClusterTotals const& totals,
                                           Vec3 const& center, float radius, TailorCoefficients const& coefficients) {
  store_box(box, totals.corners, center);
  box.radius = approximation_radius(radius, coefficients);
  out.zero_order = coefficients.zero_order;
  out.first_order = coefficients.first_order;
  out.second_order = coefficients.second_order;
}

/// The weight a cluster climbs the binary tree with.
__host__ __device__ inline float arrival_weight(ClusterTotals const& totals) {
  return totals.weight == 0.0f ? kZeroWeightArrival : totals.weight;
}

/// Writes binary node `parent`'s box and centre from its children's, reached from child x with `weight`, its
/// sibling having arrived with `sibling_weight`.
__host__ __device__ inline void store_parent_box(AABB* aabbs, BinaryNode const& node, unsigned parent, unsigned x,
                                                 AABB const& left, AABB const& right, float weight,
                                                 float sibling_weight) {
  const bool from_left = node.left == x;
  const AABB merged =
      AABB::merge_weighted(left, right, from_left ? weight : sibling_weight, from_left ? sibling_weight : weight);
  store_box(aabbs[parent], {merged.bounds_min, merged.bounds_max}, merged.center_of_mass);
}

}  // namespace korvex::leaf_cluster
