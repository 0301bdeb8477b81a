#pragma once
// The closest primitive to a query as a query kind of the nearest-first walk: a node or leaf cluster is bounded
// by the squared distance to its box (binary16 corners padded outward by their rounding, so that the bound
// never exceeds the true distance), and a cluster offers each primitive's squared distance (closest_on_primitive.h)
// with the primitive's index. The answer is the least (squared distance, index) pair, so it is the same for
// every visit order and lanes policy. `Forms` evaluates what has faster forms on some lanes policies: a
// cluster's distances and the bounds of a node's eight children.
#include <cuda_runtime.h>

#include <cstdint>
#include <cstring>

#include "bvh8.h"
#include "closest_on_primitive.h"
#include "exact_predicates.h"
#include "geometry.h"
#include "launch_config.h"
#include "query/nearest_first_walk.h"
#include "tree_view.h"
#include "vec3.h"

namespace korvex::query {

/// A candidate as one ordered word: the squared distance's bits (non-negative floats order as their bits) above
/// the primitive's index, so that the least word is the nearest primitive, the lowest index among equals.
using NearestKey = unsigned long long;
/// No candidate: an infinite distance and the index past every primitive, so that the search radius starts
/// infinite and any primitive at a number distance (infinite included) comes before it, a NaN never.
inline constexpr NearestKey kNoCandidate = 0x7F800000FFFFFFFFull;

__host__ __device__ inline NearestKey nearest_key(float distance2, unsigned primitive) {
  unsigned bits;
  memcpy(&bits, &distance2, sizeof bits);
  return static_cast<NearestKey>(bits) << 32 | primitive;
}
__host__ __device__ inline float key_distance2(NearestKey key) {
  const unsigned bits = static_cast<unsigned>(key >> 32);
  float distance2;
  memcpy(&distance2, &bits, sizeof distance2);
  return distance2;
}
__host__ __device__ inline unsigned key_primitive(NearestKey key) { return static_cast<unsigned>(key); }

/// The squared distance from q to a box of binary16 corners, padded outward by their rounding.
__host__ __device__ inline float padded_box_distance2(Vec3 const& q, Vec3_f16 const& lo16, Vec3_f16 const& hi16) {
  const RayBox box = RayBox::padded(lo16, hi16, 0.0f);
  const float p[3] = {q.x, q.y, q.z};
  const float lo[3] = {box.lo.x, box.lo.y, box.lo.z};
  const float hi[3] = {box.hi.x, box.hi.y, box.hi.z};
  return box_distance2(p, lo, hi);
}

/// The least of the 32 lanes' keys, in every lane.
struct WarpLeastKey {
  __device__ NearestKey operator()(NearestKey key) const {
    for (unsigned offset = kWarpSize / 2; offset > 0; offset /= 2) {
      const NearestKey other = __shfl_xor_sync(kFullMask, key, offset);
      key = other < key ? other : key;
    }
    return key;
  }
};

/// The shared device functions, combined across the lanes by the lanes policy (the kernel's forms).
struct SharedNearestForms {
  template <class T>
  struct Held {
    T primitive;
    unsigned index;
  };

  /// The nearest primitive of cluster j to the query of each lane in `set`, handed to that lane's offer (the
  /// lane's search radius is not used: every primitive is measured).
  template <class Lanes, class T, class Offer>
  __device__ void cluster_nearest(Lanes const& lanes, TreeView<T> const& tree, unsigned j, unsigned set,
                                  Vec3 const& q, float, Offer&& offer) const {
    const unsigned n = tree.num_primitives;
    lanes.combine_cluster(
        j, set, q, [&](unsigned p) { return Held<T>{T::load(tree.geometry, p, n), p}; },
        [&](Held<T> const& held, Vec3 const& qt) {
          return held.index < n ? nearest_key(closest_of(held.primitive, qt).distance2, held.index) : kNoCandidate;
        },
        WarpLeastKey{}, offer);
  }
};

template <class T, class Forms>
class ClosestPoint {
 public:
  __host__ __device__ ClosestPoint(TreeView<T> const& tree, Forms const& forms, Vec3 const& q)
      : tree_(tree), forms_(forms), q_(q) {}

  __host__ __device__ float radius2() const { return key_distance2(best_); }
  template <class Lanes>
  __host__ __device__ float node_bound(Lanes const&, BVH8Node const& node) const {
    return padded_box_distance2(q_, node.bounds_min, node.bounds_max);
  }
  template <class Lanes>
  __host__ __device__ float cluster_bound(Lanes const& lanes, unsigned j) const {
    const AABB& box = lanes.read(tree_.leaf_aabbs + j);
    return padded_box_distance2(q_, box.bounds_min, box.bounds_max);
  }
  template <class Children>
  __host__ __device__ void child_bounds(Children const& children, float (&bounds)[kBvh8Slots]) const {
    forms_.child_bounds(children, q_, bounds);
  }
  template <class Lanes>
  __host__ __device__ void near_cluster(Lanes const& lanes, unsigned j, unsigned set) {
    forms_.cluster_nearest(lanes, tree_, j, set, q_, radius2(), [&](NearestKey key) { offer(key); });
  }

  /// Takes a candidate when it is nearer than the best so far (or as near, with a lower index).
  __host__ __device__ void offer(NearestKey key) {
    if (key < best_) best_ = key;
  }
  /// The nearest primitive's index in the tree's order, NO_INDEX when none was found (a query with a NaN
  /// coordinate).
  __host__ __device__ unsigned nearest() const { return best_ == kNoCandidate ? NO_INDEX : key_primitive(best_); }

 private:
  TreeView<T> const& tree_;
  Forms const& forms_;
  Vec3 q_;
  /// The best candidate so far; its squared distance is the search radius.
  NearestKey best_ = kNoCandidate;
};

}  // namespace korvex::query
