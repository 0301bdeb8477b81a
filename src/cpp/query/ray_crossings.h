#pragma once
// The signed crossings of one ray per query as a query kind of the depth-first walk: a node or leaf cluster
// whose padded box the ray `Direction` cannot meet is skipped, a cluster it may meet adds the crossings of its
// triangles (exact_predicates.h); nothing is approximated. `Forms` evaluates what has faster forms on some lanes
// policies: a cluster's crossings and the box test of a node's eight children.
#include <cuda_runtime.h>

#include "bvh8.h"
#include "exact_predicates.h"
#include "kernels/exact_query.h"
#include "query/depth_first_walk.h"
#include "query/warp_lanes.h"
#include "tree_shape.h"

namespace korvex::query {

/// The shared device functions, combined across the lanes by the lanes policy (the kernel's forms).
struct SharedRayForms {
  struct Held {
    GridTriangle triangle;
    bool holds;
  };

  /// The crossings of cluster j with the ray of each lane in `set`, handed to that lane's add.
  template <int Direction, class Lanes, class Add>
  __device__ void cluster_crossings(Lanes const& lanes, ExactQueryParams const& params, unsigned j, unsigned set,
                                    GridPoint const& g, Add&& add) const {
    lanes.combine_cluster(
        j, set, g,
        [&](unsigned index) {
          Held held{GridTriangle{}, index < params.num_triangles};
          if (held.holds) held.triangle = params.triangles[index];
          return held;
        },
        [&](Held const& held, GridPoint const& gt) {
          return held.holds ? triangle_crossing<Direction>(held.triangle, gt) : 0;
        },
        SignCount{}, add);
  }
};

template <int Direction, class Forms>
class RayCrossings {
 public:
  static constexpr bool kApproximates = false;
  static constexpr bool kSkips = true;

  /// The query q, its grid point g, and whether it is evaluable at all.
  __host__ __device__ RayCrossings(ExactQueryParams const& params, Forms const& forms, Vec3 const& q,
                                   GridPoint const& g, bool valid)
      : params_(params), forms_(forms), q_(q), g_(g), valid_(valid) {}

  template <class Lanes>
  __host__ __device__ Verdict node_verdict(Lanes const&, BVH8Node const&, unsigned n) const {
    return valid_ && ray_may_hit_box<Direction>(q_, params_.node_boxes[n]) ? Verdict::open : Verdict::skip;
  }
  template <class Lanes>
  __host__ __device__ Verdict cluster_verdict(Lanes const&, unsigned j) const {
    return ray_may_hit_box<Direction>(q_, params_.cluster_boxes[j]) ? Verdict::open : Verdict::skip;
  }
  /// Empty slots have inverted boxes and are never hit.
  template <class Children>
  __host__ __device__ ChildVerdicts child_verdicts(unsigned, Children const& children) const {
    return {0u, ~forms_.template child_hits<Direction>(children, q_)};
  }
  template <class Lanes>
  __host__ __device__ void near_cluster(Lanes const& lanes, unsigned j, unsigned set) {
    forms_.template cluster_crossings<Direction>(lanes, params_, j, set, g_, [&](int c) { crossings_ += c; });
  }

  __host__ __device__ int crossings() const { return crossings_; }

 private:
  ExactQueryParams const& params_;
  Forms const& forms_;
  Vec3 q_;
  GridPoint g_;
  bool valid_;
  int crossings_ = 0;
};

}  // namespace korvex::query
